// The board at a seller's real volume: six tabs and 300 cards side by side at 1400 and 1000 px,
// every tab's head in view, a card moved with the keyboard, the filter, and deleting a filled
// tab asking first; axe-core passes.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { adminWithBoard, headsBelowFold, axeFindings, newPage, shot, signIn, submit, sqlite } =
  require("./lib/harness");

// 300 customers filed over the admin's six tabs, the first tab the fullest (as a real board).
function seedBoard(dataDir) {
  sqlite(dataDir, `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO customers (name, phone, postal_code, city)
      SELECT printf('Kunde %03d', i), printf('9%07d', i), '2609', 'Lillehammer' FROM n;
    INSERT INTO customer_tabs (customer_id, user_id, tab_id)
      SELECT c.id, t.user_id, t.id FROM customers c
      JOIN (SELECT id, user_id, ROW_NUMBER() OVER (ORDER BY sort_order) - 1 AS place FROM tabs
            WHERE user_id = (SELECT id FROM users WHERE username = 'admin')) t
        ON t.place = CASE WHEN c.id % 10 < 3 THEN 0 ELSE c.id % 6 END;
    INSERT INTO calendar_events (title, event_date, customer_id, assigned_user_id)
      SELECT 'Ring', date('now', 'localtime', '-3 days'), 1, id FROM users WHERE username = 'admin';
    INSERT INTO quotes (quote_no, customer_id, quote_date, status, total)
      VALUES ('T-1', 2, date('now', 'localtime'), 'Sendt', 2525001);`);
}

const heads = (page) => page.locator("[data-tab-id] h2").allInnerTexts();
const columnOf = (page, name) =>
  page.locator("[data-tab-id]", { has: page.locator(".board-card-name", { hasText: name }) });

test("300 cards over six tabs read left to right at 1400 and 1000 px", async (t) => {
  const { server, browser } = await adminWithBoard(t);
  seedBoard(server.dataDir);

  for (const size of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
    // axe is added to the page: the page's script policy is set aside for it.
    const page = await newPage(browser, size, { bypassCSP: true });
    await signIn(page, server, "admin", "passord123");
    await page.goto(server.url + "/");
    assert.equal((await heads(page)).length, 6);
    const counts = await page.locator("[data-count]").allInnerTexts();
    assert.equal(counts.reduce((sum, c) => sum + Number(c), 0), 300);

    // Every head in view without scrolling down; the page itself never scrolls sideways, the
    // row of tabs does when it needs to (and at 1400 px it need not).
    for (const head of await page.locator("[data-tab-id] h2").all()) {
      const box = await head.boundingBox();
      assert.ok(box.y + box.height <= size.height, `${await head.innerText()} below the fold`);
      if (size.width === 1400) assert.ok(box.x + box.width <= size.width);
    }
    assert.ok((await page.locator(".followups h2").boundingBox()).y < size.height);
    assert.equal(await page.evaluate(() =>
      document.documentElement.scrollWidth <= window.innerWidth), true);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, "board-wide");

    // The long lists come in pages: the customer list and a card's move page, at either width.
    await page.goto(server.url + "/customers");
    assert.equal(await page.locator("tbody tr").count(), 100);
    assert.match(await page.locator(".pager-shown").innerText(), /^Viser 1–100 av 300$/);
    await page.fill("#pager-side", "3");
    await Promise.all([page.waitForNavigation(), page.click(".pager-jump button")]);
    assert.equal(await page.locator("tbody tr").count(), 100);
    assert.equal(await page.evaluate(() =>
      document.documentElement.scrollWidth <= window.innerWidth), true);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, "customers-paged");
    await page.click("tbody tr a");
    await page.goto(page.url() + "/flytt");
    assert.deepEqual(await axeFindings(page), []);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }

  // The keyboard: a focused card moves one tab right, then back, said on the page.
  const page = await newPage(browser, { width: 1000, height: 700 }, { bypassCSP: true });
  await signIn(page, server, "admin", "passord123");
  await page.goto(server.url + "/");
  const names = await heads(page);
  const link = page.locator(".board-card-name", { hasText: "Kunde 001" });
  const from = (await columnOf(page, "Kunde 001").locator("h2").innerText()).trim();
  const at = names.indexOf(from);
  await link.focus();
  await page.keyboard.press("Alt+ArrowRight");
  await page.locator(".flash-success", { hasText: names[at + 1] }).waitFor();
  assert.deepEqual(await page.locator(".flash").allInnerTexts(),
    [`Kunde 001 ligger nå i «${names[at + 1]}».`]);
  assert.equal((await columnOf(page, "Kunde 001").locator("h2").innerText()).trim(), names[at + 1]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Kunde 001");
  assert.equal(page.url(), server.url + "/"); // moved in place
  await page.keyboard.press("Alt+ArrowLeft");
  await page.locator(".flash-success", { hasText: `«${from}»` }).waitFor();
  assert.equal(page.url(), server.url + "/"); // not the browser's "back"
  await page.reload();
  assert.equal((await columnOf(page, "Kunde 001").locator("h2").innerText()).trim(), from);

  // The "Flytt" menu opens under the card with the card's tab chosen, and moves it.
  const card = page.locator(".board-card", { hasText: "Kunde 002" });
  const home = (await columnOf(page, "Kunde 002").locator("h2").innerText()).trim();
  await card.locator("[data-move-link]").click();
  const select = card.locator("select[name=tab_id]");
  assert.equal(await page.evaluate(() => document.activeElement.name), "tab_id");
  assert.equal((await select.locator("option:checked").innerText()).trim(), home);
  assert.deepEqual(await axeFindings(page), []);
  const away = names[(names.indexOf(home) + 1) % names.length];
  await select.selectOption({ label: away });
  await submit(page, ".board-card button:has-text('Flytt')");
  assert.equal((await columnOf(page, "Kunde 002").locator("h2").innerText()).trim(), away);
  assert.equal(await page.locator("[data-move-menu]").count(), 0);

  // The filter narrows every tab at once, by name or by phone digits.
  await page.fill("#board-filter", "kunde 007");
  assert.deepEqual(await page.locator(".board-card:visible .board-card-name").allInnerTexts(),
    ["Kunde 007"]);
  await page.fill("#board-filter", "9000 0123");
  assert.deepEqual(await page.locator(".board-card:visible .board-card-name").allInnerTexts(),
    ["Kunde 123"]);
  assert.match(await columnOf(page, "Kunde 123").locator("[data-count]").innerText(), /^1 av \d+$/);
  await shot(page, "board-filtered");
  await page.fill("#board-filter", "");
  assert.equal(await page.locator(".board-card:visible").count(), 300);

  // Deleting a filled tab asks first and says how many lose their place; "no" keeps it.
  const last = page.locator("[data-tab-id]").last();
  const lastCount = (await last.locator("[data-count]").innerText()).trim();
  const asked = [];
  page.once("dialog", (d) => { asked.push(d.message()); d.dismiss(); });
  await last.locator(".tab-menu summary").click();
  await last.locator("button", { hasText: "Slett fanen" }).click();
  assert.equal(asked.length, 1);
  assert.match(asked[0], new RegExp(`^Slette fanen «${names[5]}»\\? ${lastCount} kunder mister`));
  assert.equal((await heads(page)).length, 6);
  await shot(page, "board-tab-menu");
  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }),
    last.locator("button", { hasText: "Slett fanen" }).click()]);
  assert.deepEqual(await heads(page), names.slice(0, 5));
  assert.deepEqual(page.problems, []);
});
