#!/usr/bin/env python3
"""The Windows web module under Wine beside the Linux one, on copies of the same data folder.

  bench/wine.py <data folder from bench_seed> [rounds]

For each program in turn, on port 5063 (which must be free): the cold start to the first
answer (on an empty folder), then, signed in as the seller "selger1", the board, the customer
list and one quote's PDF, each fetched `rounds` times on one kept connection; medians and the
ratio Wine/Linux. Wine's own overhead is measured apart: the start of a Windows program that
does nothing (`cmd /c exit` under the same Wine server) and a bare request to an unknown
address (the server's smallest answer), so the ratio can be read against it.
Run scripts/build-windows and the Linux build first; the Wine prefix is the tests' own.
"""
import http.client, os, shutil, socket, sqlite3, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINUX = [os.path.join(root, "build", "varnik-crm-server")]
WINE = ["wine", os.path.join(root, "build-windows", "varnik-crm-server.exe")]
WINE_ENV = {"WINEARCH": "win64", "WINEDEBUG": "-all", "LANG": "C.UTF-8",
            "WINEPREFIX": os.environ.get("VARNIK_WINE_PREFIX", "/var/cache/varnik-crm/wine-aase"),
            "WINEDLLOVERRIDES": "mscoree,mshtml=", "USER": "Åse Ødegård"}


def data_env(program, folder):
    env = dict(os.environ)
    if program is WINE:
        env.update(WINE_ENV)
        folder = "Z:" + folder.replace("/", "\\")
    env["VARNIK_CRM_DATA_DIR"] = folder
    return env


def answers(path=b"/login"):
    try:
        with socket.create_connection(("127.0.0.1", 5063), timeout=0.2) as s:
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(12).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def start(program, folder):
    p = subprocess.Popen(program, env=data_env(program, folder), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    began = time.perf_counter()
    while not answers():
        if p.poll() is not None:
            sys.exit(f"{program[-1]} ended at start")
        if time.perf_counter() - began > 120:
            sys.exit(f"{program[-1]} did not answer in 120 s")
        time.sleep(0.002)
    return p, (time.perf_counter() - began) * 1000


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    while answers():
        time.sleep(0.05)


def sign_in(conn):
    conn.request("POST", "/login", "username=selger1&password=benchpassord",
                 {"Content-Type": "application/x-www-form-urlencoded"})
    r = conn.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "").split(";")[0]
    if not cookie:
        sys.exit("the sign-in as selger1 failed: is the folder from bench_seed?")
    return cookie


def timed_get(conn, path, cookie, rounds):
    times = []
    for _ in range(rounds):
        began = time.perf_counter()
        conn.request("GET", path, headers={"Cookie": cookie})
        r = conn.getresponse()
        body = r.read()
        times.append((time.perf_counter() - began) * 1000)
        if r.status != 200 and path != "/finnes-ikke":
            sys.exit(f"GET {path}: {r.status}")
    return statistics.median(times), len(body)


def measure(program, seed, rounds, quote_id):
    work = tempfile.mkdtemp(prefix="varnik-wine-bench-")
    try:
        colds = []
        for i in range(5):
            p, ms = start(program, os.path.join(work, f"cold{i}"))
            colds.append(ms)
            stop(p)
        data = os.path.join(work, "data")
        shutil.copytree(seed, data)
        p, _ = start(program, data)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", 5063, timeout=120)
            cookie = sign_in(conn)
            result = {"cold start": (statistics.median(colds), 0)}
            for name, path in [("smallest answer", "/finnes-ikke"), ("board", "/"),
                               ("customer list", "/customers"),
                               ("quote PDF", f"/quotes/{quote_id}/pdf")]:
                timed_get(conn, path, cookie, 2)  # warm the kept connection's caches
                result[name] = timed_get(conn, path, cookie, rounds)
            return result
        finally:
            stop(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def wine_start_overhead():
    env = {**os.environ, **WINE_ENV}
    times = []
    for _ in range(5):
        began = time.perf_counter()
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        times.append((time.perf_counter() - began) * 1000)
    return statistics.median(times)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    seed, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 20
    if answers():
        sys.exit("port 5063 is in use")
    db = sqlite3.connect(f"file:{seed}/varnik_crm.db?mode=ro", uri=True)
    quote_id = db.execute("""SELECT q.id FROM quotes q JOIN users u ON u.id = q.created_by_user_id
                             WHERE u.username = 'selger1' ORDER BY q.id LIMIT 1""").fetchone()[0]
    env = {**os.environ, **WINE_ENV}
    server = subprocess.Popen(["wineserver", "-p"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        print(f"load average before: {os.getloadavg()[0]:.2f}")
        overhead = wine_start_overhead()
        linux = measure(LINUX, seed, rounds, quote_id)
        wine = measure(WINE, seed, rounds, quote_id)
        print(f"Wine alone: a Windows program that does nothing starts in {overhead:.0f} ms")
        print(f"{'':18}{'Linux':>12}{'Wine':>12}{'Wine/Linux':>12}{'bytes':>10}")
        for name in linux:
            (l, size), (w, _) = linux[name], wine[name]
            print(f"{name:18}{l:10.1f}ms{w:10.1f}ms{w / l:11.1f}×{size:>10}")
        print(f"load average after: {os.getloadavg()[0]:.2f}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        server.wait()


main()
