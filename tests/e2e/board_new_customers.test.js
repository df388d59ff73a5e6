// Customers given to the user but on none of their tabs wait in a panel above the board: with a
// full board, at 1400 and 1000 px, every tab's head stays in view, axe-core passes, and one
// click files a customer in the tab chosen.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const {
  adminWithBoard, withAdmin, headsBelowFold, axeFindings, newPage, shot, flashes, submit, signIn,
  sqlite,
} = require("./lib/harness");

// 300 customers on the admin's first tab, and six more given to the admin but not filed.
function seed(dataDir) {
  sqlite(dataDir, `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 306)
    INSERT INTO customers (name, postal_code, city, assigned_user_id)
      SELECT printf('Kunde %03d', i), '2609', 'Lillehammer',
             (SELECT id FROM users WHERE username = 'admin') FROM n;
    INSERT INTO customer_tabs (customer_id, user_id, tab_id)
      SELECT c.id, t.user_id, t.id FROM customers c
      JOIN tabs t ON t.user_id = (SELECT id FROM users WHERE username = 'admin')
       AND t.sort_order = 0
      WHERE c.id <= 300;`);
}

test("newly assigned customers wait above the board until filed", async (t) => {
  const { server, browser } = await adminWithBoard(t);
  seed(server.dataDir);

  for (const size of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
    const page = await newPage(browser, size, { bypassCSP: true });
    await signIn(page, server, "admin", "passord123");
    await page.goto(server.url + "/");
    const panel = page.locator(".new-customers");
    assert.equal(await panel.locator(".new-customer").count(), 6);
    assert.equal(await panel.getAttribute("open"), "");
    assert.deepEqual(await headsBelowFold(page, size.height), []);
    assert.equal(await page.evaluate(() =>
      document.documentElement.scrollWidth <= window.innerWidth), true);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, `board-new-customers-${size.width}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }

  const page = await newPage(browser);
  await signIn(page, server, "admin", "passord123");
  await page.goto(server.url + "/");
  await page.selectOption("#new-customer-tab", { label: "Kvalifisering" });
  await submit(page, ".new-customer:has-text('Kunde 306') button");
  assert.deepEqual(await flashes(page), ["Kunde 306 ligger nå i «Kvalifisering»."]);
  assert.equal(await page.locator(".new-customer").count(), 5);
  const column = page.locator("[data-tab-id]", { has: page.locator("h2", { hasText: "Kvalifisering" }) });
  assert.equal(await column.locator(".board-card", { hasText: "Kunde 306" }).count(), 1);
  assert.deepEqual(page.problems, []);
});

test("a new customer like one already registered is shown it first", async (t) => {
  const { server, browser, page: setup } = await withAdmin(t);
  await setup.goto(server.url + "/customers/new");
  await setup.fill("#f-name", "Kari Nordmann");
  await setup.fill("#f-phone", "+47 900 12 345");
  await submit(setup, "main button[type=submit]");

  for (const size of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
    const page = await newPage(browser, size, { bypassCSP: true });
    await signIn(page, server, "admin", "passord123");
    for (const form of ["/customers/new", "/customers/registrer"]) {
      await page.goto(server.url + form);
      await page.fill("#f-name", "Kari N.");
      await page.fill("#f-phone", "90012345");
      await submit(page, "main .form-actions button[type=submit]");
      assert.equal(new URL(page.url()).pathname, form);
      const warning = page.locator(".duplicate-warning");
      assert.match(await warning.innerText(), /Kari Nordmann/);
      assert.equal(await page.inputValue("#f-name"), "Kari N.");
      assert.equal(await page.evaluate(() =>
        document.documentElement.scrollWidth <= window.innerWidth), true);
      assert.deepEqual(await axeFindings(page), []);
    }
    await shot(page, `duplicate-warning-${size.width}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }

  const page = await newPage(browser);
  await signIn(page, server, "admin", "passord123");
  await page.goto(server.url + "/customers/new");
  await page.fill("#f-name", "Kari N.");
  await page.fill("#f-phone", "90012345");
  await submit(page, "main .form-actions button[type=submit]");
  await page.check("text=Det er en annen kunde: lagre den likevel");
  await submit(page, "main .form-actions button[type=submit]");
  assert.deepEqual(await flashes(page), ["Kunden ble opprettet."]);
  assert.match(new URL(page.url()).pathname, /^\/customers\/\d+$/);
});
