// The first conversation in a real browser: leaving the form with changes asks first, and a save
// that meets someone else's shows both answers to choose between, with a page that passes
// axe-core at 1000 px.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { axeFindings, withAdmin, newPage, shot, flashes, submit } = require("./lib/harness");

test("leaving the conversation with changes asks, and a save made meanwhile is shown", async (t) => {
  // The script check needs the page's policy set aside; the pages' own scripts run as ever.
  const { server, page } = await withAdmin(t, { width: 1000, height: 800 }, { bypassCSP: true });

  await page.goto(server.url + "/customers/new");
  await page.fill("#f-name", "Kari Nordmann");
  await submit(page, "main button[type=submit]");
  const intake = new URL(page.url()).pathname.match(/^\/customers\/\d+/)[0] + "/intake";
  await page.goto(server.url + intake);

  // Typed into (keys, so the page has been used), the form shows its note and asks on leaving.
  const note = page.locator("#intake-form [data-unsaved-note]");
  assert.equal(await note.isVisible(), false);
  await page.click("#f-lead_source");
  await page.keyboard.type("Messe");
  assert.equal(await note.isVisible(), true);
  const asked = [];
  page.on("dialog", (dialog) => { asked.push(dialog.type()); dialog.dismiss(); });
  await page.click("nav >> text=Oppfølging", { noWaitAfter: true });
  await page.waitForTimeout(500);
  assert.deepEqual(asked, ["beforeunload"]);
  assert.equal(new URL(page.url()).pathname, intake, "the seller stays on the form");

  // The same seller saves the form in another window; this save is held, with both answers.
  const other = await page.context().newPage();
  await other.goto(server.url + intake);
  await other.fill("#f-lead_source", "Anbefaling");
  await Promise.all([other.waitForNavigation(), other.click("#intake-form >> text=Lagre første kundesamtale")]);
  await other.close();
  await submit(page, "#intake-form >> text=Lagre første kundesamtale");
  assert.match((await flashes(page)).join(" "), /Du lagret samtalen i et annet vindu/);
  const conflict = page.locator(".intake-conflicts fieldset", { hasText: "Kilde til henvendelsen" });
  assert.match(await conflict.innerText(), /Messe[\s\S]*Anbefaling/);
  await shot(page, "intake-conflict");
  assert.deepEqual(await axeFindings(page), []);

  await conflict.locator("input[value=mine]").check();
  await submit(page, "#intake-form >> text=Lagre første kundesamtale");
  assert.deepEqual(await flashes(page), ["Første kundesamtale ble lagret."]);
  assert.equal(await page.inputValue("#f-lead_source"), "Messe");
  // The held save is answered 409 on purpose; the console reports that and nothing else.
  assert.deepEqual(page.problems.filter((p) => !/status of 409/.test(p)), []);
});
