// The team set-up in a real browser: nginx (Debian's) speaks TLS on an office name in front of
// the server, with the site settings the package ships. Sign-in, a form and an upload work through
// it, the session cookie is Secure, and a form posted from another site changes nothing.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const http = require("node:http");
const https = require("node:https");
const { startServer, launchBrowser, newPage, flashes, submit, firstAdmin, axeFindings,
  SOURCE_DIR } = require("./lib/harness");

const NAME = "crm.varnik.test";

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A test CA and a certificate for the office name signed by it.
function makeCertificates(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Varnik test CA",
    "-keyout", "ca.key", "-out", "ca.pem");
  run("req", "-newkey", "rsa:2048", "-nodes", "-subj", `/CN=${NAME}`, "-keyout", "site.key",
    "-out", "site.csr");
  fs.writeFileSync(path.join(dir, "san.ext"), `subjectAltName=DNS:${NAME}\n`);
  run("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-days", "1", "-extfile", "san.ext", "-out", "site.pem");
}

// nginx in the foreground with the shipped site's proxy settings, on a port of loopback.
async function startNginx(dir, port, upstream) {
  const shipped = fs.readFileSync(
    path.join(SOURCE_DIR, "packaging/team/nginx-varnik-crm.conf"), "utf8");
  const location = shipped.match(/location \/ \{[\s\S]*?\n    \}/)[0]
    .replace("http://127.0.0.1:5063", `http://${upstream}`);
  // The page for a stopped service, served from the test's folder (which nginx's workers may
  // read) instead of the package's.
  fs.copyFileSync(path.join(SOURCE_DIR, "packaging/team/varnik-crm-stoppet.html"),
    path.join(dir, "varnik-crm-stoppet.html"));
  fs.chmodSync(path.join(dir, "varnik-crm-stoppet.html"), 0o644);
  const stopped = shipped.match(/error_page [^\n]*\n\s*location = [\s\S]*?\n    \}/)[0]
    .replace("/usr/share/varnik-crm/nginx", dir);
  fs.writeFileSync(path.join(dir, "nginx.conf"), `
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  server {
    listen 127.0.0.1:${port} ssl;
    server_name ${NAME};
    ssl_certificate ${dir}/site.pem;
    ssl_certificate_key ${dir}/site.key;
    client_max_body_size 2g;
    ${stopped}
    ${location}
  }
}
`);
  const child = spawn("/usr/sbin/nginx", ["-p", dir, "-c", `${dir}/nginx.conf`, "-g", "daemon off;"],
    { stdio: "inherit" });
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => { s.end(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (up) return child;
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill();
  throw new Error(`nginx did not start: ${fs.readFileSync(path.join(dir, "error.log"), "utf8")}`);
}

// A page of another site that posts a form to the team server as soon as it is opened.
function attackerSite(action) {
  const body = `<!doctype html><form id="f" method="post" action="${action}">` +
    `<input type="hidden" name="name" value="Fra annet nettsted"></form>` +
    `<script>document.getElementById("f").submit()</script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    port: server.address().port,
    close: () => new Promise((r) => server.close(r)),
  })));
}

// A GET through nginx as a calendar program makes it: no cookie, the office name resolved to
// loopback, the test CA trusted.
function fetchAsCalendar(url, ca) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, {
      ca,
      lookup: (host, options, cb) => options && options.all
        ? cb(null, [{ address: "127.0.0.1", family: 4 }]) : cb(null, "127.0.0.1", 4),
    }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"], body }));
    });
    req.on("error", reject);
  });
}

test("the team server through nginx with TLS", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-e2e-team-"));
  // nginx's workers (another user when the test runs as root) keep large bodies in here.
  fs.chmodSync(dir, 0o755);
  makeCertificates(dir);
  const port = await freePort();
  const office = `https://${NAME}:${port}`;
  const server = await startServer({ VARNIK_CRM_SERVER_NAME: `${NAME}:${port}` });
  const nginx = await startNginx(dir, port, new URL(server.url).host);
  // The office name leads to loopback; the test CA is the one the browser is told to accept.
  const browser = await launchBrowser([`--host-resolver-rules=MAP ${NAME} 127.0.0.1`]);
  t.after(async () => {
    await browser.close();
    nginx.kill();
    if (!serverStopped) await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  let serverStopped = false;
  const page = await newPage(browser, { width: 1400, height: 900 }, { ignoreHTTPSErrors: true });

  await firstAdmin(page, { url: office });
  assert.equal(new URL(page.url()).origin, office);
  assert.equal(new URL(page.url()).pathname, "/");
  const session = (await page.context().cookies()).find((c) => c.name === "varnik_session");
  assert.ok(session && session.secure, "the session cookie is Secure behind https");

  await page.goto(office + "/customers/new");
  await page.fill("#f-name", "Kari Nordmann");
  await submit(page, "main button[type=submit]");
  const card = new URL(page.url()).pathname;
  assert.match(card, /^\/customers\/\d+$/);

  // The seller's calendar address works through the proxy for a program with no session.
  await page.goto(office + "/bytt-passord");
  await submit(page, 'text="Lag ny adresse"');
  const feed = await page.locator("#calendar-url").inputValue();
  assert.ok(feed.startsWith(office + "/kalender/"), feed);
  const ca = fs.readFileSync(path.join(dir, "ca.pem"));
  const calendar = await fetchAsCalendar(feed, ca);
  assert.equal(calendar.status, 200);
  assert.equal(calendar.type, "text/calendar; charset=utf-8");
  assert.match(calendar.body, /^BEGIN:VCALENDAR\r\n/);
  assert.equal((await fetchAsCalendar(feed.replace("/kalender/", "/kalender/x"), ca)).status, 404);

  await page.goto(office + card + "/files");
  const pdf = path.join(dir, "tomtekart.pdf");
  fs.writeFileSync(pdf, "%PDF-1.4\n%%EOF\n" + "x".repeat(300000));
  await page.setInputFiles("#file-input", pdf);
  await submit(page, 'text="Last opp"');
  assert.deepEqual(await flashes(page), ["Filen ble lastet opp."],
    `${page.url()}: ${(await page.locator("body").innerText()).slice(0, 300)}`);

  // Another site's page posts to the office server: the customer list stays as it was.
  const site = await attackerSite(office + "/customers/new");
  try {
    await page.goto(`http://127.0.0.1:${site.port}/`);
    await page.waitForURL((u) => u.port !== String(site.port));
  } finally {
    await site.close();
  }
  await page.goto(office + "/customers");
  assert.equal(await page.locator("text=Fra annet nettsted").count(), 0);
  assert.equal(await page.locator("text=Kari Nordmann").count() > 0, true);
  assert.deepEqual(page.problems.filter((p) => !/status of (403|302)/.test(p)), []);

  // A stopped service: nginx answers with the shipped page in Norwegian.
  await server.stop();
  serverStopped = true;
  const down = await page.goto(office + "/customers");
  assert.equal(down.status(), 502);
  assert.equal(await page.locator("h1").innerText(), "Varnik CRM svarer ikke akkurat nå");
  assert.deepEqual(await axeFindings(page), []);
});
