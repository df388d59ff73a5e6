// The pages with scripts turned off: every form still posts and every step of a seller's day
// can be done; what the script adds (the shortcut button, the print button, the live sums)
// stays out of sight instead of half-working.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { withAdmin, flashes, submit } = require("./lib/harness");

const pathOf = (page) => new URL(page.url()).pathname;

test("a customer, the board, the first conversation and a quote without JavaScript", async (t) => {
  const { server, page } =
    await withAdmin(t, { width: 1000, height: 700 }, { javaScriptEnabled: false });
  assert.equal(await page.locator("#shortcut-button").isVisible(), false);

  await page.goto(server.url + "/products");
  await page.fill("#new-group", "Hus");
  await page.fill("#new-model", "Lyngtun");
  await page.fill("#new-size", "124");
  await page.fill("#new-price", "2500000");
  await submit(page, 'text="Opprett produkt"');
  assert.deepEqual(await flashes(page), ["Produktet ble opprettet."]);

  await page.goto(server.url + "/customers/new");
  await page.fill("#f-name", "Ola Uten Skript");
  await submit(page, "main button[type=submit]");
  const cardPath = pathOf(page);
  await page.selectOption("#tab-choice", { index: 1 });
  await submit(page, 'text="Legg på tavlen"');

  // Moving a card without dragging: the card's "Flytt" opens its move page.
  await submit(page, ".board-card a:has-text('Flytt')");
  const target = (await page.locator("#move-tab option").nth(2).innerText()).trim();
  await page.selectOption("#move-tab", { label: target });
  await submit(page, "main button:has-text('Flytt')");
  const column = page.locator("[data-tab-id]", { has: page.locator(".board-card") });
  assert.equal((await column.locator("h2").innerText()).trim(), target);

  await page.goto(server.url + cardPath + "/intake");
  await page.fill("#f-next_contact_date", "2031-05-02");
  await submit(page, 'text="Lagre første kundesamtale"');
  assert.deepEqual(await flashes(page),
    ["Første kundesamtale ble lagret, og oppfølging lagt i kalenderen."]);
  await page.goto(server.url + "/");
  assert.match(await page.locator(".followup-list").innerText(), /02\.05\.2031/);

  // The quote editor without its script: plain rows, the product chosen and the line typed.
  await page.goto(server.url + cardPath);
  await submit(page, 'main >> text="Nytt tilbud"');
  assert.equal(await page.locator("[data-add-line]").isVisible(), false);
  await page.selectOption("#line-1-product", { index: 1 });
  await page.fill("#line-2-description", "Frakt");
  await page.fill("#line-2-quantity", "2");
  await page.fill("#line-2-price", "12 500,50");
  // The chosen product fills its line through the server; what was typed stays.
  await submit(page, 'text="Fyll inn fra valgte produkter"');
  assert.match(await page.inputValue("#line-1-description"), /Lyngtun/);
  assert.equal(await page.inputValue("#line-2-price"), "12 500,50");
  await page.fill("#line-1-price", "2 500 000");
  await submit(page, 'text="Opprett tilbud"');
  assert.match((await flashes(page))[0], /^Tilbud T-\d{4}-0001 ble opprettet\.$/);
  assert.equal(await page.locator(".quote-lines tfoot td").innerText(), "2 525 001,00 NOK");
  assert.equal(await page.locator("[data-print]").isVisible(), false);
  assert.deepEqual(page.problems, []);
});

// The unassigned list gives several customers to one seller in one submit, with no script: the
// check boxes belong to the form above the table.
test("several unassigned customers given out at once without JavaScript", async (t) => {
  const { server, page } =
    await withAdmin(t, { width: 1000, height: 700 }, { javaScriptEnabled: false });
  for (const name of ["Kari Ås", "Per Ødegård", "Blir Igjen"]) {
    await page.goto(server.url + "/customers/registrer");
    await page.fill("#f-name", name);
    await submit(page, "main button[type=submit]");
  }
  await page.goto(server.url + "/unassigned");
  await page.getByLabel("Velg Kari Ås").check();
  await page.getByLabel("Velg Per Ødegård").check();
  await page.selectOption("#bulk-seller", { index: 1 });
  await submit(page, 'text="Tildel valgte"');
  assert.equal(pathOf(page), "/unassigned");
  const shown = await flashes(page);
  // Named in the order of the list, newest first.
  assert.match(shown[0], /^2 kunder ble tildelt .+: Per Ødegård og Kari Ås\.$/);
  assert.deepEqual(await page.locator(".unassigned-table tbody a").allInnerTexts(), ["Blir Igjen"]);
});
