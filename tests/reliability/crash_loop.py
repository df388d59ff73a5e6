#!/usr/bin/python3
"""Crash safety: a mixed write load against the web module, killed with SIGKILL at random moments.

Each round starts the test server (build/tests/varnik-crm-test-server, which prints "PORT n" and
keeps its data in VARNIK_CRM_DATA_DIR) on the same data folder, runs several clients that create
and edit customers, file them on board tabs, save first-conversation forms, create quotes and
upload and delete files, and kills the server with SIGKILL after a random time. With the server
dead, the database file and the attachments folder are checked:

  - PRAGMA integrity_check answers "ok" and PRAGMA foreign_key_check finds nothing;
  - every write whose answer reached a client is there (a write cut off by the kill may or may
    not be; an edit cut off may have replaced the last answered value);
  - no quote without lines, and every answered quote has exactly the lines it was sent with;
  - every attachment row names a complete token (its HMAC verifies under the key file); a row
    whose file is gone can only come from a delete cut off between removing the file and the row;
  - files without a row come from an upload cut off between writing the file and inserting its
    row; they are allowed, counted and reported separately.

After each restart the files answered in the previous round are downloaded and compared with
what was uploaded, so the server itself proves it can still read them.

Run by hand (about 2 minutes for 20 kills) from the repository root after a build:

    /usr/bin/python3 tests/reliability/crash_loop.py            # 20 kills
    /usr/bin/python3 tests/reliability/crash_loop.py --kills 3  # the short run CTest does

Exit status 0 when every round was intact. Only the Python standard library is used.
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ADMIN, PASSWORD = "admin", "passord123"
SUCCESS_UPLOAD = "Filen ble lastet opp."


class ServerGone(Exception):
    """The server did not answer: the request may or may not have taken effect."""


# ---- HTTP ------------------------------------------------------------------------------------


def request(port, method, path, body=None, headers=None, timeout=60):
    """One request on a connection of its own; (status, headers, body) or ServerGone."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.getheaders(), data
    except (OSError, http.client.HTTPException) as e:
        raise ServerGone(str(e)) from e
    finally:
        conn.close()


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return ""


def session_flashes(headers):
    """The flashes the answer's session cookie carries, as (category, text) pairs."""
    cookie = header(headers, "Set-Cookie")
    m = re.match(r"varnik_session=([^.;]+)\.", cookie)
    if not m:
        return []
    payload = m.group(1)
    payload += "=" * (-len(payload) % 4)
    data = json.loads(base64.urlsafe_b64decode(payload))
    return [tuple(f) for f in data.get("_flashes", [])]


class Client:
    """A signed-in user. The cookie of the sign-in is kept as it is: every answer's cookie then
    holds only that request's own messages."""

    def __init__(self, port, cookie):
        self.port = port
        self.cookie = cookie

    def post(self, path, fields):
        body = urllib.parse.urlencode(fields).encode()
        return request(self.port, "POST", path, body,
                       {"Content-Type": "application/x-www-form-urlencoded",
                        "Cookie": self.cookie})

    def post_file(self, path, field, filename, content, content_type):
        boundary = "----varnik" + os.urandom(8).hex()
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
                f"filename=\"{filename}\"\r\nContent-Type: {content_type}\r\n\r\n").encode()
        body += content + f"\r\n--{boundary}--\r\n".encode()
        return request(self.port, "POST", path, body,
                       {"Content-Type": f"multipart/form-data; boundary={boundary}",
                        "Cookie": self.cookie})

    def get(self, path):
        return request(self.port, "GET", path, headers={"Cookie": self.cookie})


def sign_in(port):
    body = urllib.parse.urlencode({"username": ADMIN, "password": PASSWORD}).encode()
    status, headers, _ = request(port, "POST", "/login", body,
                                 {"Content-Type": "application/x-www-form-urlencoded"})
    if status != 302:
        raise RuntimeError(f"sign-in answered {status}")
    return Client(port, header(headers, "Set-Cookie").split(";")[0])


# ---- The server ------------------------------------------------------------------------------


class Server:
    def __init__(self, binary, data_dir, log_path):
        self.binary, self.data_dir, self.log_path = binary, data_dir, log_path
        self.proc = None
        self.port = 0

    def start(self):
        env = dict(os.environ, VARNIK_CRM_DATA_DIR=self.data_dir)
        env.pop("VARNIK_CRM_SECRET", None)  # the installation's own key survives restarts
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([self.binary], env=env, stdout=subprocess.PIPE,
                                         stderr=log)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the test server did not start: " + line)
        self.port = int(line.split()[1])

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc:
            self.proc.wait()
            self.proc.stdout.close()
        self.proc = None


# ---- What the clients were told ---------------------------------------------------------------


class Ledger:
    """Every write a client sent, and which of them were answered."""

    def __init__(self):
        self.lock = threading.Lock()
        self.customers = {}     # id -> {"name", "notes": set of allowed values}
        self.filings = {}       # customer id -> allowed tab ids (None: not filed)
        self.intake = {}        # customer id -> {"lead": allowed values, "events": answered count}
        self.quotes = {}        # id -> list of line descriptions
        self.tabs = set()       # answered tab names
        self.uploads = {}       # original name -> (customer id, sha256) of answered uploads
        self.deleted = set()    # original names whose delete was answered
        self.delete_sent = set()  # original names whose delete was sent, answered or not
        self.fresh_uploads = []  # answered in the current round, downloaded after the restart
        self.acked = 0
        self.cut_off = 0
        self.server_errors = []  # (path, status) of answers 500 or 503

    def error(self, path, status):
        with self.lock:
            self.server_errors.append((path, status))


def completed(status, headers, location_re=None):
    """The redirect a completed action answers with (its Location matched against location_re
    when given), or None."""
    if status != 302:
        return None
    location = header(headers, "Location")
    return location if location_re is None else re.fullmatch(location_re, location)


class Worker(threading.Thread):
    """One client that owns its customers, so the last answered edit of each is well defined."""

    def __init__(self, round_no, number, client, ledger, stop, tabs, product_id, rng):
        super().__init__(daemon=True)
        self.round_no, self.number = round_no, number
        self.client, self.ledger, self.stop = client, ledger, stop
        self.tabs, self.product_id, self.rng = tabs, product_id, rng
        self.mine = []  # customer ids this worker created
        self.seq = 0

    def token(self, kind):
        self.seq += 1
        return f"{kind}-{self.round_no}-{self.number}-{self.seq}"

    def run(self):
        actions = [(self.create_customer, 3), (self.edit_customer, 2), (self.file_customer, 2),
                   (self.save_intake, 2), (self.create_quote, 3), (self.upload, 2),
                   (self.create_tab, 1), (self.delete_upload, 1)]
        weights = [w for _, w in actions]
        while not self.stop.is_set():
            action = self.rng.choices([a for a, _ in actions], weights)[0]
            if not self.mine and action != self.create_customer:
                action = self.create_customer
            try:
                action()
            except ServerGone:
                with self.ledger.lock:
                    self.ledger.cut_off += 1
                return

    def answered(self, path, status):
        if status >= 500:
            self.ledger.error(path, status)
        with self.ledger.lock:
            self.ledger.acked += 1

    def create_customer(self):
        name, notes = self.token("Kunde"), self.token("notat")
        status, headers, _ = self.client.post("/customers/new", {"name": name, "notes": notes})
        self.answered("/customers/new", status)
        m = completed(status, headers, r"/customers/(\d+)")
        if m:
            cid = int(m.group(1))
            with self.ledger.lock:
                self.ledger.customers[cid] = {"name": name, "notes": {notes}}
            self.mine.append(cid)

    def edit_customer(self):
        cid = self.rng.choice(self.mine)
        entry = self.ledger.customers[cid]
        notes = self.token("notat")
        # Sent but not yet answered: after a kill the stored value may be this one.
        with self.ledger.lock:
            entry["notes"].add(notes)
        status, headers, _ = self.client.post(f"/customers/{cid}/edit",
                                              {"name": entry["name"], "notes": notes})
        self.answered("/customers/{id}/edit", status)
        if completed(status, headers, rf"/customers/{cid}"):
            with self.ledger.lock:
                entry["notes"] = {notes}

    def file_customer(self):
        cid = self.rng.choice(self.mine)
        tab = self.rng.choice(self.tabs)
        with self.ledger.lock:
            self.ledger.filings.setdefault(cid, {None}).add(tab)
        status, headers, _ = self.client.post(f"/customers/{cid}/assign-tab", {"tab_id": tab})
        self.answered("/customers/{id}/assign-tab", status)
        if completed(status, headers, "/"):
            with self.ledger.lock:
                self.ledger.filings[cid] = {tab}

    def save_intake(self):
        cid = self.rng.choice(self.mine)
        lead = self.token("kilde")
        with self.ledger.lock:
            entry = self.ledger.intake.setdefault(cid, {"lead": {None}, "events": 0})
            entry["lead"].add(lead)
        fields = [("conversation_date", "2025-03-01"), ("lead_source", lead),
                  ("interest_notes", "Vil ha hytte " * 20), ("next_contact_date", "2031-05-01"),
                  ("concept_points", "Hytte"), ("concept_points", "Byggesett"),
                  ("plot_status", "Eier tomt")]
        status, headers, _ = self.client.post(f"/customers/{cid}/intake", fields)
        self.answered("/customers/{id}/intake", status)
        if completed(status, headers, rf"/customers/{cid}/intake"):
            with self.ledger.lock:
                entry["lead"] = {lead}
                entry["events"] += 1

    def create_quote(self):
        cid = self.rng.choice(self.mine)
        descriptions = [self.token("linje") for _ in range(self.rng.randint(1, 6))]
        fields = [("customer_id", cid), ("quote_date", "2025-03-01"),
                  ("valid_until", "2025-03-31"), ("notes", "")]
        for i, d in enumerate(descriptions):
            fields += [("product_id[]", self.product_id if i == 0 else ""),
                       ("description[]", d), ("quantity[]", str(i + 1)),
                       ("unit_price[]", "1000.5")]
        status, headers, _ = self.client.post("/quotes/new", fields)
        self.answered("/quotes/new", status)
        m = completed(status, headers, r"/quotes/(\d+)")
        if m:
            with self.ledger.lock:
                self.ledger.quotes[int(m.group(1))] = descriptions

    def upload(self):
        cid = self.rng.choice(self.mine)
        # Mostly small files, now and then a large one: a long write between file and row.
        size = self.rng.choice([2_000, 40_000, 300_000, 3_000_000])
        content = os.urandom(size)
        name = self.token("Tegning") + ".pdf"
        status, headers, _ = self.client.post_file(f"/customers/{cid}/files", "file", name,
                                                   content, "application/pdf")
        self.answered("/customers/{id}/files", status)
        if completed(status, headers) and ("success", SUCCESS_UPLOAD) in session_flashes(headers):
            with self.ledger.lock:
                self.ledger.uploads[name] = (cid, hashlib.sha256(content).hexdigest())
                self.ledger.fresh_uploads.append(name)

    def create_tab(self):
        name = self.token("Fane")
        status, headers, _ = self.client.post("/tabs", {"name": name})
        self.answered("/tabs", status)
        if completed(status, headers, "/"):
            with self.ledger.lock:
                self.ledger.tabs.add(name)

    def delete_upload(self):
        with self.ledger.lock:
            mine = [n for n, (cid, _) in self.ledger.uploads.items()
                    if cid in self.mine and n not in self.ledger.deleted]
        if not mine:
            return
        name = self.rng.choice(mine)
        cid = self.ledger.uploads[name][0]
        status, _, body = self.client.get(f"/customers/{cid}/files")
        m = re.search(r'href="(/customers/%d/files/(\d+))"[^>]*>[^<]*%s' % (cid, re.escape(name)),
                      body.decode())
        if status != 200 or not m:
            return
        with self.ledger.lock:
            self.ledger.delete_sent.add(name)
        status, headers, _ = self.client.post(m.group(1) + "/delete", {})
        self.answered("/customers/{id}/files/{id}/delete", status)
        if completed(status, headers):
            with self.ledger.lock:
                self.ledger.deleted.add(name)


# ---- Checks on the files left behind -----------------------------------------------------------


def token_is_whole(path, key):
    """The stored token decodes and its HMAC verifies under the installation's key."""
    with open(path, "rb") as f:
        text = f.read()
    try:
        raw = base64.urlsafe_b64decode(text)
    except (ValueError, TypeError):
        return False
    if len(raw) < 1 + 8 + 16 + 16 + 32 or raw[0] != 0x80:
        return False
    mac = hmac.new(key[:16], raw[:-32], hashlib.sha256).digest()
    return hmac.compare_digest(mac, raw[-32:])


def check_round(data_dir, ledger):
    """Problems found in the data folder (empty when intact), and the allowed leftovers."""
    problems = []
    leftovers = {"file_without_row": 0, "row_without_file": 0}
    db = sqlite3.connect(os.path.join(data_dir, "varnik_crm.db"))
    db.row_factory = sqlite3.Row
    try:
        integrity = [r[0] for r in db.execute("PRAGMA integrity_check")]
        if integrity != ["ok"]:
            problems.append(f"integrity_check: {integrity[:5]}")
        fk = db.execute("PRAGMA foreign_key_check").fetchall()
        if fk:
            problems.append(f"foreign_key_check: {len(fk)} rows")

        customers = {r["id"]: r for r in db.execute("SELECT id, name, notes FROM customers")}
        with ledger.lock:
            for cid, entry in ledger.customers.items():
                row = customers.get(cid)
                if row is None or row["name"] != entry["name"]:
                    problems.append(f"answered customer {cid} missing")
                elif row["notes"] not in entry["notes"]:
                    problems.append(f"customer {cid} lost its answered notes")

            filings = {r["customer_id"]: r["tab_id"] for r in db.execute(
                "SELECT customer_id, tab_id FROM customer_tabs")}
            for cid, allowed in ledger.filings.items():
                if filings.get(cid) not in allowed:
                    problems.append(f"customer {cid} is not filed as it was answered")

            for cid, entry in ledger.intake.items():
                row = db.execute("SELECT lead_source FROM customer_intake_forms "
                                 "WHERE customer_id = ?", (cid,)).fetchone()
                events = db.execute("SELECT COUNT(*) FROM calendar_events WHERE customer_id = ?",
                                    (cid,)).fetchone()[0]
                if (row["lead_source"] if row else None) not in entry["lead"]:
                    problems.append(f"customer {cid} lost its answered intake form")
                # The form keeps one follow-up per saver, however often it is saved.
                if entry["events"] and not events:
                    problems.append(f"customer {cid}: no follow-up, "
                                    f"{entry['events']} saves answered")

            for qid, descriptions in ledger.quotes.items():
                lines = [r[0] for r in db.execute(
                    "SELECT description FROM quote_lines WHERE quote_id = ? ORDER BY id", (qid,))]
                if lines != descriptions:
                    problems.append(f"answered quote {qid} has lines {lines}")

            tab_names = {r[0] for r in db.execute("SELECT name FROM tabs")}
            problems += [f"answered tab {t} missing" for t in ledger.tabs - tab_names]

            rows = {r["original_name"]: r for r in db.execute("SELECT * FROM attachments")}
            for name in ledger.uploads:
                if name not in rows and name not in ledger.delete_sent:
                    problems.append(f"answered upload {name} missing")
            for name in ledger.deleted:
                if name in rows:
                    problems.append(f"answered delete of {name} undone")

        half = db.execute("SELECT COUNT(*) FROM quotes q WHERE NOT EXISTS "
                          "(SELECT 1 FROM quote_lines l WHERE l.quote_id = q.id)").fetchone()[0]
        if half:
            problems.append(f"{half} quotes without lines")
        orphans = db.execute("SELECT COUNT(*) FROM quote_lines l WHERE NOT EXISTS "
                             "(SELECT 1 FROM quotes q WHERE q.id = l.quote_id)").fetchone()[0]
        if orphans:
            problems.append(f"{orphans} quote lines without a quote")
        numbers = [r[0] for r in db.execute("SELECT quote_no FROM quotes")]
        if len(numbers) != len(set(numbers)):
            problems.append("a quote number used twice")
        seq = db.execute("SELECT next_value FROM number_sequences WHERE sequence_key = 'quote'"
                         ).fetchone()
        if numbers and (seq is None or max(int(n.split("-")[2]) for n in numbers) >= seq[0]):
            problems.append("the quote counter is behind the numbers handed out")

        key_path = os.path.join(data_dir, ".varnik_crm_secret.key")
        key = base64.urlsafe_b64decode(open(key_path, "rb").read()) if os.path.exists(
            key_path) else b""
        stored = set()
        for r in db.execute("SELECT stored_name, original_name, file_path FROM attachments"):
            stored.add(r["stored_name"])
            # Rows keep their path relative to the data folder (older rows a full one).
            path = os.path.join(data_dir, r["file_path"])
            if os.path.exists(path):
                if not token_is_whole(path, key):
                    problems.append(f"stored file {r['stored_name']} is not a whole token")
            elif r["original_name"] in ledger.delete_sent:
                # A delete cut off between removing the file and removing the row.
                leftovers["row_without_file"] += 1
            else:
                problems.append(f"file of {r['original_name']} gone without a delete")
        upload_root = os.path.join(data_dir, "attachments", "customer")
        if os.path.isdir(upload_root):
            for owner in os.listdir(upload_root):
                for f in os.listdir(os.path.join(upload_root, owner)):
                    if f not in stored:
                        leftovers["file_without_row"] += 1
    finally:
        db.close()
    return problems, leftovers


def download_check(client, ledger):
    """Files answered in the last round open through the restarted server unchanged."""
    problems = []
    with ledger.lock:
        names = [n for n in ledger.fresh_uploads if n not in ledger.delete_sent]
        ledger.fresh_uploads = []
    by_customer = {}
    for name in names:
        by_customer.setdefault(ledger.uploads[name][0], []).append(name)
    for cid, wanted in by_customer.items():
        status, _, body = client.get(f"/customers/{cid}/files")
        page = body.decode()
        for name in wanted:
            m = re.search(r'href="(/customers/%d/files/\d+)"[^>]*>[^<]*%s' % (cid, re.escape(name)),
                          page)
            if status != 200 or not m:
                problems.append(f"upload {name} not listed after restart")
                continue
            fstatus, _, content = client.get(m.group(1))
            if fstatus != 200 or hashlib.sha256(content).hexdigest() != ledger.uploads[name][1]:
                problems.append(f"upload {name} does not open unchanged ({fstatus})")
    return problems


# ---- The run -----------------------------------------------------------------------------------


def set_up(port):
    body = urllib.parse.urlencode({"username": ADMIN, "display_name": "Admin",
                                   "email": "admin@example.no",
                                   "password": PASSWORD}).encode()
    status, _, _ = request(port, "POST", "/forste-admin", body,
                           {"Content-Type": "application/x-www-form-urlencoded"})
    if status != 302:
        raise RuntimeError(f"first administrator answered {status}")
    client = sign_in(port)
    status, _, body = client.get("/")  # the first board view creates the default tabs
    tabs = sorted({int(t) for t in re.findall(r"/tabs/(\d+)/rename", body.decode())})
    client.post("/products/new", {"group_name": "Hus", "model_name": "Lyngtun", "size": "124",
                                  "delivery_form": "Nøkkelferdig", "unit_price": "2500000",
                                  "active": "1"})
    status, _, body = client.get("/products")
    products = re.findall(r"/products/(\d+)/edit", body.decode())
    if not tabs or not products:
        raise RuntimeError("set-up found no tabs or no product")
    return tabs, int(products[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--workers", type=int, default=6)
    ap.add_argument("--server", default=os.path.join(ROOT, "build/tests/varnik-crm-test-server"))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--min-run", type=float, default=0.3, help="shortest load before a kill (s)")
    ap.add_argument("--max-run", type=float, default=2.5, help="longest load before a kill (s)")
    ap.add_argument("--keep", action="store_true", help="keep the data folder")
    args = ap.parse_args()

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="varnik-crash-")
    data_dir = os.path.join(work, "data")
    server = Server(os.path.abspath(args.server), data_dir, os.path.join(work, "server.log"))
    ledger = Ledger()
    print(f"seed {seed}, data folder {data_dir}")

    intact_rounds = 0
    totals = {"file_without_row": 0, "row_without_file": 0}
    try:
        server.start()
        tabs, product_id = set_up(server.port)
        for kill in range(1, args.kills + 1):
            client = sign_in(server.port)
            problems = download_check(client, ledger) if kill > 1 else []
            stop = threading.Event()
            workers = [Worker(kill, n, sign_in(server.port), ledger, stop, tabs, product_id,
                              random.Random(rng.random())) for n in range(args.workers)]
            for w in workers:
                w.mine = [cid for cid in ledger.customers if cid % args.workers == w.number]
                w.start()
            time.sleep(rng.uniform(args.min_run, args.max_run))
            server.kill()
            stop.set()
            for w in workers:
                w.join()
            found, leftovers = check_round(data_dir, ledger)
            problems += found
            for k in totals:
                totals[k] = leftovers[k]  # the counts are of what is on disk now, cumulative
            if not problems:
                intact_rounds += 1
            status = "intact" if not problems else "BROKEN: " + "; ".join(problems[:5])
            print(f"kill {kill:2d}: {ledger.acked:5d} answered writes so far, "
                  f"{ledger.cut_off:3d} cut off; {status}", flush=True)
            server.start()
        client = sign_in(server.port)
        last = download_check(client, ledger)
        if last:
            intact_rounds -= 1
            print("after the last restart: " + "; ".join(last[:5]))
    finally:
        server.kill()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    lost = args.kills - intact_rounds
    print()
    print("| Kills | Intact rounds | Answered writes | Cut off by the kill | Answers 5xx "
          "| Files without row (allowed) | Rows without file (cut-off delete) |")
    print("|---|---|---|---|---|---|---|")
    print(f"| {args.kills} | {intact_rounds}/{args.kills} | {ledger.acked} | {ledger.cut_off} "
          f"| {len(ledger.server_errors)} | {totals['file_without_row']} "
          f"| {totals['row_without_file']} |")
    print(f"\nAnswered: {len(ledger.customers)} new customers, {len(ledger.quotes)} quotes, "
          f"{len(ledger.uploads)} uploads, {len(ledger.deleted)} file deletes, "
          f"{len(ledger.tabs)} tabs, {sum(e['events'] for e in ledger.intake.values())} "
          f"intake saves; the rest are edits and filings.")
    if ledger.server_errors:
        print("5xx answers:", ledger.server_errors[:10])
    return 0 if lost == 0 and not ledger.server_errors else 1


if __name__ == "__main__":
    sys.exit(main())
