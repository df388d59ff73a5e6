#!/usr/bin/python3
"""The main pages in the desktop window's own engine: a WebKitGTK web view (WebKit2GTK 4.1, the
one the window uses) under Xvfb opens each page of a bench_seed data folder and times navigation
to the finished load, with the page's own first paint and load event and the web process's
memory. Run through bench/webview_pages.sh, which starts the virtual screen.
    bench/webview_pages.sh <data folder> [runs, default 3] [pages, e.g. board,customers]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.environ.get("VARNIK_TEST_SERVER",
                        os.path.join(SOURCE, "build/tests/varnik-crm-test-server"))


def start_server(folder):
    child = subprocess.Popen([SERVER], env={**os.environ, "VARNIK_CRM_DATA_DIR": folder},
                             stdout=subprocess.PIPE, text=True)
    for line in child.stdout:
        m = re.search(r"PORT (\d+)", line)
        if m:
            return child, f"http://127.0.0.1:{m.group(1)}"
    raise SystemExit("the test server did not start")


class View:
    def __init__(self):
        self.window = Gtk.Window()
        self.window.set_default_size(1400, 900)
        context = WebKit2.WebContext.new_ephemeral()
        self.view = WebKit2.WebView.new_with_context(context)
        self.window.add(self.view)
        self.window.show_all()
        self.finished = False
        self.view.connect("load-changed", self._on_load)

    def _on_load(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            self.finished = True

    def _run_until(self, done, timeout=120):
        end = time.monotonic() + timeout
        while not done():
            if time.monotonic() > end:
                raise SystemExit("the web view took too long")
            Gtk.main_iteration_do(True)

    def open(self, url):
        """Loads url and returns the milliseconds from asking to the finished load."""
        self.finished = False
        start = time.monotonic()
        self.view.load_uri(url)
        self._run_until(lambda: self.finished)
        return (time.monotonic() - start) * 1000

    def wait(self, ms):
        end = time.monotonic() + ms / 1000
        GLib.timeout_add(ms, lambda: False)
        self._run_until(lambda: time.monotonic() >= end)

    def js(self, script):
        box = {}

        def done(view, result):
            box["value"] = view.evaluate_javascript_finish(result).to_string()

        self.view.evaluate_javascript(script, -1, None, None, None, done)
        self._run_until(lambda: "value" in box)
        return box["value"]

    def sign_in(self, base, user):
        self.open(base + "/login")
        self.finished = False
        self.js(f"""document.getElementById('username').value = '{user}';
                    document.getElementById('password').value = 'benchpassord';
                    document.querySelector('main button[type=submit]').click(); 'ok'""")
        self._run_until(lambda: self.finished)


def web_process_megabytes():
    """The largest web process's resident and proportional memory (shared libraries counted in
    part), in MB."""
    rss = pss = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKitWebProcess" not in f.read():
                    continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                text = f.read()
            rss = max(rss, int(re.search(r"Rss:\s+(\d+)", text).group(1)))
            pss = max(pss, int(re.search(r"Pss:\s+(\d+)", text).group(1)))
        except (OSError, AttributeError):
            pass
    return rss / 1024, pss / 1024


PAGE_FACTS = """JSON.stringify((() => {
  const nav = performance.getEntriesByType('navigation')[0] || {};
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  return { paint: paint ? paint.startTime : null, load: nav.loadEventEnd || null,
           server: nav.responseEnd - nav.requestStart,
           rows: document.querySelectorAll('tbody tr, [data-card]').length,
           bytes: document.documentElement.outerHTML.length };
})())"""


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[(len(values) - 1) // 2] if values else float("nan")


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    seed, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="varnik-webview-pages-")
    folder = os.path.join(work, "data")
    shutil.copytree(seed, folder)
    server, base = start_server(folder)
    try:
        seller, admin = View(), View()
        seller.open(base + "/login")
        rss, pss = web_process_megabytes()
        print(f"a fresh web view on the sign-in page: {rss:.0f} MB resident, {pss:.0f} MB proportional")
        seller.sign_in(base, "selger1")
        admin.sign_in(base, "admin")
        card = seller.js("document.querySelector('[data-card] a').getAttribute('href')")
        pages = [("board", seller, "/"), ("customers", seller, "/customers"),
                 ("customers last", seller, "/customers?side=100000"),
                 ("search 'sen'", seller, "/customers?q=sen"), ("card", seller, card),
                 ("intake", seller, card + "/intake"), ("follow-ups", seller, "/oppfolging"),
                 ("quotes", seller, "/quotes"),
                 ("products", seller, "/products"), ("overview", admin, "/oversikt"),
                 ("unassigned", admin, "/unassigned")]
        load = os.getloadavg()[0]
        print(f"{os.path.basename(seed.rstrip('/'))}: median of {runs} runs (ms), WebKitGTK "
              f"{WebKit2.get_major_version()}.{WebKit2.get_minor_version()}.{WebKit2.get_micro_version()}, "
              f"load average {load:.1f}")
        print("page             KB   rows  server  paint   load finished  web process RSS/PSS MB")
        only = sys.argv[3].split(",") if len(sys.argv) > 3 else None
        for name, view, path in pages:
            if only and name not in only:
                continue
            results = []
            for _ in range(runs):
                finished = view.open(base + path)
                view.wait(200)
                facts = json.loads(view.js(PAGE_FACTS))
                facts["finished"] = finished
                results.append(facts)
            m = {k: median([r[k] for r in results]) for k in results[0]}
            rss, pss = web_process_megabytes()
            print(f"{name:<15}{m['bytes'] / 1024:5.0f}{m['rows']:7.0f}{m['server']:8.0f}"
                  f"{m['paint']:7.0f}{m['load']:7.0f}{m['finished']:9.0f}{rss:14.0f} /{pss:4.0f}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
