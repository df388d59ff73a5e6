// Shared pieces of the browser tests: the real server on an ephemeral port with a fresh data
// folder, Debian's Chromium through playwright-core, and screenshots of every page visited.
"use strict";
const { chromium } = require("playwright-core");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const SOURCE_DIR = process.env.VARNIK_SOURCE_DIR || path.resolve(__dirname, "../../..");
const SERVER = process.env.VARNIK_TEST_SERVER ||
  path.join(SOURCE_DIR, "build/tests/varnik-crm-test-server");
const SCREENSHOTS = path.join(SOURCE_DIR, "tests/e2e/screenshots");

// serveFolder(dataDir, env): the test server on a data folder the caller keeps (for restarts, or
// another key); resolves once it listens, with its url and stop().
function serveFolder(dataDir, env = {}) {
  const child = spawn(SERVER, [], {
    env: { ...process.env, VARNIK_CRM_DATA_DIR: dataDir, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    child.on("exit", (code) => reject(new Error(`test server ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/PORT (\d+)/);
      if (!m) return;
      resolve({
        url: `http://127.0.0.1:${m[1]}`,
        async stop() {
          child.removeAllListeners("exit");
          child.kill("SIGTERM");
          await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
        },
      });
    });
  });
}

// startServer(env): the test server on a fresh data folder, which stop() removes.
async function startServer(env = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-e2e-"));
  const server = await serveFolder(dataDir, env);
  return {
    ...server,
    dataDir,
    async stop() {
      await server.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// startSmtp(options): the loopback SMTP peer of the mail tests (plain SMTP with one account that
// logs in); resolves with its port, a reader of the messages it accepted, and stop().
function startSmtp({ user = "salg@varnik.test", password = "smtp-hemmelig" } = {}) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-e2e-smtp-"));
  const child = spawn("/usr/bin/python3", [
    path.join(SOURCE_DIR, "tests/support/smtp_peer.py"),
    "--mode", "plain", "--out", out, "--user", user, "--password", password,
  ], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let text = "";
    child.on("exit", (code) => reject(new Error(`SMTP peer ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const m = text.match(/PORT (\d+)/);
      if (!m) return;
      resolve({
        port: Number(m[1]),
        user,
        password,
        // messages(): every accepted message as the peer parsed it, in the order received.
        messages() {
          return fs.readdirSync(out)
            .filter((f) => /^msg-\d+\.json$/.test(f))
            .sort((a, b) => parseInt(a.slice(4), 10) - parseInt(b.slice(4), 10))
            .map((f) => JSON.parse(fs.readFileSync(path.join(out, f), "utf8")));
        },
        async stop() {
          child.removeAllListeners("exit");
          child.kill("SIGTERM");
          await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
          fs.rmSync(out, { recursive: true, force: true });
        },
      });
    });
  });
}

// launchBrowser(extraArgs): headless Chromium as root on this machine's closed network.
async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...extraArgs,
    ],
    // Chromium on Linux takes its own language (the date fields, the file picker) from here.
    env: { ...process.env, LANGUAGE: "nb", LANG: "nb_NO.UTF-8" },
  });
}

// newPage(browser, size): a page that records console errors and failed requests.
async function newPage(browser, size = { width: 1400, height: 900 }, options = {}) {
  const context = await browser.newContext({ viewport: size, locale: "nb-NO", ...options });
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (msg) => { if (msg.type() === "error") page.problems.push(msg.text()); });
  page.on("pageerror", (err) => page.problems.push(String(err)));
  return page;
}

// shot(page, name): saves a full-page screenshot under tests/e2e/screenshots.
async function shot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({
    path: path.join(SCREENSHOTS, `${name}-${size.width}x${size.height}.png`),
    fullPage: true,
  });
}

// submit(page, selector): clicks something that loads a new page and waits until it has.
async function submit(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(selector)]);
}

// flashes(page): the texts of the messages shown on the page.
async function flashes(page) {
  return page.locator(".flash").allInnerTexts();
}

// firstAdmin(page, server): creates the first administrator through the pages and signs in.
async function firstAdmin(page, server, username = "admin", password = "passord123") {
  await page.goto(server.url + "/forste-admin");
  await page.fill("#username", username);
  await page.fill("#display_name", "Åse Administrator");
  await page.fill("#email", "ase@example.no");
  await page.fill("#password", password);
  await submit(page, "main button[type=submit]");
  await signIn(page, server, username, password);
}

// signIn(page, server, username, password): signs in through the sign-in page.
async function signIn(page, server, username, password) {
  await page.goto(server.url + "/login");
  await page.fill("#username", username);
  await page.fill("#password", password);
  await submit(page, "main button[type=submit]");
}

// axeFindings(page): the critical and serious axe-core findings of the page as it stands. The
// page must let the script in (a context made with bypassCSP: the pages admit only their own).
async function axeFindings(page) {
  await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

// sqlite(dataDir, statements): runs SQL on the test server's database beside it, as a seed.
function sqlite(dataDir, statements) {
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(dataDir, "varnik_crm.db"), statements]);
}

// withAdmin(t, size, options): a server and a browser, ended with the test, and a page (newPage's
// size and options) where the first administrator has been made and is signed in.
async function withAdmin(t, size, options) {
  const server = await startServer();
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, size, options);
  await firstAdmin(page, server);
  return { server, browser, page };
}

// finishSetUp(t, server): what a new installation's board lists as left to set up is done (the
// company, a mail server, a seller, a product, a backup folder), as on an established firm's
// board, which then shows the board alone.
function finishSetUp(t, server) {
  const backups = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-e2e-backups-"));
  t.after(() => fs.rmSync(backups, { recursive: true, force: true }));
  sqlite(server.dataDir, `
    INSERT OR REPLACE INTO app_setting (key, value) VALUES ('company_name', 'Fjordhus AS'),
      ('smtp_host', '127.0.0.1'), ('backup_folder', '${backups.replace(/'/g, "''")}');
    INSERT INTO products (group_name, model_name, name) VALUES ('Hus', 'Fjellro', 'Hus Fjellro');
    INSERT INTO users (username, display_name, password_hash)
      VALUES ('oppsett-selger', 'Selger Oppsett', '!');`);
}

// adminWithBoard(t): withAdmin on an established firm's data (finishSetUp), with the
// administrator's board opened once, so its six default tabs exist.
async function adminWithBoard(t) {
  const { server, browser, page } = await withAdmin(t);
  finishSetUp(t, server);
  await page.goto(server.url + "/");
  return { server, browser };
}

// The board's tab heads that end below the window's lower edge.
async function headsBelowFold(page, height) {
  const below = [];
  for (const head of await page.locator("[data-tab-id] h2").all()) {
    const box = await head.boundingBox();
    if (box.y + box.height > height) below.push(await head.innerText());
  }
  return below;
}

module.exports = {
  adminWithBoard, withAdmin, headsBelowFold, sqlite, axeFindings, firstAdmin, signIn, serveFolder, startServer, startSmtp, launchBrowser, newPage, shot, flashes,
  submit, SOURCE_DIR, SCREENSHOTS,
};
