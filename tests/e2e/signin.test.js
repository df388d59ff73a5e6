// First start in a real browser: the first administrator, signing in, changing the password,
// signing out.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const {
  startServer, launchBrowser, newPage, shot, flashes, submit, firstAdmin, signIn, sqlite, axeFindings,
} = require("./lib/harness");

test("first administrator, sign in, change password, sign out", async (t) => {
  const server = await startServer();
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);

  await page.goto(server.url + "/");
  assert.equal(new URL(page.url()).pathname, "/forste-admin");
  await shot(page, "forste-admin");
  await page.fill("#username", "Admin");
  await page.fill("#display_name", "Åse Administrator");
  await page.fill("#email", "ase@example.no");
  await page.fill("#password", "passord123");
  await submit(page, "main button[type=submit]");

  assert.equal(new URL(page.url()).pathname, "/login");
  assert.deepEqual(await flashes(page), ["Administratorkonto opprettet. Logg inn."]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "username");
  await shot(page, "login");
  await page.fill("#username", " admin ");
  await page.fill("#password", "passord123");
  await submit(page, "main button[type=submit]");

  assert.equal(new URL(page.url()).pathname, "/");
  await shot(page, "board-empty");
  await submit(page, "text=Bytt passord");
  await page.fill("#current_password", "passord123");
  await page.fill("#password", "nytt-passord");
  await page.fill("#password_confirm", "nytt-passord");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page), ["Passordet ble endret."]);

  await submit(page, "text=Logg ut");
  assert.equal(new URL(page.url()).pathname, "/login");
  await page.goto(server.url + "/customers");
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(new URL(page.url()).searchParams.get("neste"), "/customers");
  assert.deepEqual(page.problems, []);
});

// A password made by an administrator must be replaced first: the change page offers that and
// signing out, and no menu whose every link would lead back to it.
test("the forced password change shows only what can be done there", async (t) => {
  const server = await startServer();
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const first = await newPage(browser);
  await firstAdmin(first, server);
  sqlite(server.dataDir, "UPDATE users SET must_change_password = 1;");

  for (const size of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
    const page = await newPage(browser, size, { bypassCSP: true });
    await signIn(page, server, "admin", "passord123");
    assert.equal(new URL(page.url()).pathname, "/bytt-passord");
    assert.equal(await page.locator("nav.mainnav").count(), 0);
    assert.equal(await page.locator("header a").count(), 0, "no link that bounces back");
    assert.equal(await page.locator("#change-due").isVisible(), true);
    assert.equal(await page.locator("text=Logg ut").isVisible(), true);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, "bytt-passord-tvunget");
    assert.deepEqual(page.problems, []);
  }
});
