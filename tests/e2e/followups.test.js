// Follow-ups in a real browser: one made by hand on the customer's card for two days ago shows
// first on the board as overdue, and is marked done from there; one made on the follow-up page
// gets its customer by typing; past a hundred the page is paged. The board and the follow-up
// page pass axe-core at 1000×700.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { axeFindings, withAdmin, newPage, shot, flashes, submit, sqlite } = require("./lib/harness");

// YYYY-MM-DD of today plus some days, in local time like the server's dates.
function isoDate(plusDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + plusDays);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The critical and serious axe-core findings of a page, opened in a narrow window that lets the
// script in (the pages' own policy admits only their own scripts), with the main page's session.
async function narrowFindings(browser, main) {
  const twin = await newPage(browser, { width: 1000, height: 700 }, { bypassCSP: true });
  await twin.context().addCookies(await main.context().cookies());
  await twin.goto(main.url());
  const found = await axeFindings(twin);
  const wide = await twin.evaluate(() => document.documentElement.scrollWidth);
  if (wide > 1000) found.push(`scrolls sideways: ${wide}px`);
  await shot(twin, new URL(main.url()).pathname === "/" ? "followups-board" : "followups-page");
  await twin.context().close();
  return found;
}

test("an overdue follow-up shows first on the board and is marked done there", async (t) => {
  const { server, browser, page } = await withAdmin(t);

  await page.goto(server.url + "/customers/new");
  await page.fill("#f-name", "Kari Nordmann");
  await submit(page, "main button[type=submit]");
  await page.fill("#cf-date", isoDate(-2));
  await page.fill("#cf-title", "Ring om tomten");
  await submit(page, "text=Legg til oppfølging");
  assert.deepEqual(await flashes(page), ["Oppfølgingen ble lagt til."]);

  await page.goto(server.url + "/");
  const overdue = page.locator(".overdue-list li", { hasText: "Ring om tomten" });
  assert.equal(await overdue.count(), 1);
  assert.equal((await overdue.locator(".badge.late").innerText()).trim(), "2 dager forsinket");
  await shot(page, "followups-board");
  assert.deepEqual(await narrowFindings(browser, page), []);

  // "Flytt eller slett" opens its two forms under the follow-up; Escape closes them again.
  await overdue.locator("[data-followup-menu]").click();
  assert.equal(await page.evaluate(() => document.activeElement.name), "event_date");
  await page.keyboard.press("Escape");
  assert.equal(await overdue.locator("[data-followup-box]").count(), 0);
  await overdue.locator("[data-followup-menu]").click();
  await page.fill(".overdue-list [data-followup-box] input[type=date]", isoDate(-1));
  await submit(page, ".overdue-list [data-followup-box] button:has-text('Flytt')");
  assert.match((await flashes(page))[0], /^Oppfølgingen ble flyttet til /);
  assert.equal((await overdue.locator(".badge.late").innerText()).trim(), "1 dag forsinket");

  await submit(page, ".overdue-list li >> text=Ferdig");
  assert.equal(new URL(page.url()).pathname, "/");
  assert.deepEqual(await flashes(page), ["Oppfølgingen er merket som ferdig."]);
  assert.equal(await page.locator(".followups li", { hasText: "Ring om tomten" }).count(), 0);

  await page.click("nav >> text=Oppfølging");
  await page.waitForLoadState("load");
  assert.match(await page.locator("section", { hasText: "Nylig utført" }).innerText(),
    /Ring om tomten/);
  assert.deepEqual(await narrowFindings(browser, page), []);

  // A follow-up made on the page: its customer is found by typing, "Ingen kunde" stands first,
  // and the customer shows with its place and phone.
  await page.fill("#nf-date", isoDate(10));
  await page.fill("#nf-title", "Send prisliste");
  await page.fill("[data-picker-query]", "nordm");
  const match = page.locator("[data-picker-results] label", { hasText: "Kari Nordmann" });
  await match.waitFor();
  assert.equal(await page.locator("[data-picker-results] label").first().innerText(), "Ingen kunde");
  await match.locator("input[type=radio]").check();
  assert.deepEqual(await narrowFindings(browser, page), []);
  await submit(page, "text=Legg til oppfølging");
  assert.deepEqual(await flashes(page), ["Oppfølgingen ble lagt til."]);
  const made = page.locator(".followup-list li", { hasText: "Send prisliste" });
  assert.equal(await made.locator(".followup-customer").innerText(), "Kari Nordmann");

  // Past a hundred the list comes a page at a time, each period linked to the page it begins on.
  sqlite(server.dataDir, `INSERT INTO calendar_events (title, event_date, assigned_user_id)
    SELECT 'Gammel ' || value, date('now', 'localtime', '-' || value || ' days'), 1
    FROM generate_series(1, 120);`);
  await page.goto(server.url + "/oppfolging");
  assert.equal(await page.locator(".followup-list:not(.done-list) > li").count(), 100);
  await page.click(".followup-periods >> text=Senere");
  assert.equal(new URL(page.url()).search, "?side=2");
  assert.equal(await page.locator(".followup-list li", { hasText: "Send prisliste" }).count(), 1);
  assert.deepEqual(await narrowFindings(browser, page), []);
  assert.deepEqual(page.problems, []);
});
