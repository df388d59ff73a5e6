// The board in a real browser: a customer is created, filed from its card, dragged to another
// tab and taken off the board again.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { withAdmin, shot, flashes, submit, axeFindings } = require("./lib/harness");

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

test("a new administrator's board lists what is left to set up, at both widths", async (t) => {
  const { server, page } = await withAdmin(t, { width: 1000, height: 800 }, { bypassCSP: true });
  const steps = page.locator(".setup-steps li");
  for (const width of [1000, 1400]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(server.url + "/");
    assert.deepEqual(await steps.evaluateAll((li) => li.map((l) => l.dataset.step)),
      ["company", "mail", "sellers", "catalogue", "backup"]);
    const box = await page.locator(".setup-steps").boundingBox();
    assert.ok(box.width <= width, `the list fits at ${width} px`);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, `board-setup-steps-${width}`);
  }
  // The company's name is the first step done: it goes from the list.
  await page.goto(server.url + "/settings");
  await page.fill("#company_name", "Fjordhus AS");
  await submit(page, "main form[action='/settings'] button[type=submit]");
  await page.goto(server.url + "/");
  assert.deepEqual(await steps.evaluateAll((li) => li.map((l) => l.dataset.step)),
    ["mail", "sellers", "catalogue", "backup"]);
  assert.deepEqual(page.problems, []);
});
