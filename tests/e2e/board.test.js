// The board in a real browser: a customer is created, filed from its card, dragged to another
// tab and taken off the board again.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { withAdmin, shot, flashes, submit } = require("./lib/harness");

test("file a customer, drag it to another tab, unfile it", async (t) => {
  const { server, page } = await withAdmin(t);

  await page.goto(server.url + "/customers/new");
  await page.fill("#f-name", "Kari Nordmann");
  await page.fill("#f-phone", "900 12 345");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page), ["Kunden ble opprettet."]);
  const cardPath = new URL(page.url()).pathname;

  const firstTab = await page.locator("#tab-choice option").nth(1).textContent();
  await page.selectOption("#tab-choice", { label: firstTab.trim() });
  await submit(page, "text=Legg på tavlen");
  assert.equal(new URL(page.url()).pathname, "/");
  const columns = page.locator("[data-tab-id]");
  const card = page.locator(".board-card", { hasText: "Kari Nordmann" });
  assert.equal(await card.count(), 1);
  const from = columns.filter({ has: card });
  assert.equal((await from.locator("h2").textContent()).trim(), firstTab.trim());
  await shot(page, "board");

  const target = columns.nth(2);
  const targetName = (await target.locator("h2").textContent()).trim();
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), card.dragTo(target)]);
  const moved = page.locator(".board-card", { hasText: "Kari Nordmann" });
  assert.equal(await moved.count(), 1);
  assert.equal((await columns.filter({ has: moved }).locator("h2").textContent()).trim(), targetName);

  await page.goto(server.url + cardPath);
  await submit(page, "text=Fjern fra tavlen");
  assert.equal(await page.locator(".board-card", { hasText: "Kari Nordmann" }).count(), 0);
  assert.deepEqual(page.problems, []);
});
