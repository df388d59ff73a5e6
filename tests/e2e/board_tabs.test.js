// A real day's tabs: 6, 8 and 10 of them at 1400 and 1000 px. Titles wrap between words (a word
// too long for its column is cut, whole in its title and to screen readers); tabs that do not
// fit are reached with a visible scrollbar, buttons and the keyboard; and the filter reads
// phone numbers, names and places as the customer search does. axe-core passes.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { adminWithBoard, axeFindings, newPage, shot, signIn, sqlite: sql } =
  require("./lib/harness");

// The tabs added after the six defaults, two at a time; the last is one long word.
const EXTRA_TABS = ["Venter på finansiering og tomt", "Kontrakt", "Byggesøknad sendt kommunen",
  "Oppstartsmøte", "Finansieringsavklaringsfasen", "Tapt"];

function addTabs(dataDir, names) {
  sql(dataDir, names.map((name) => `
    INSERT INTO tabs (user_id, name, sort_order)
      SELECT id, '${name}', (SELECT MAX(sort_order) + 1 FROM tabs) FROM users
      WHERE username = 'admin';`).join(""));
}

// Words of a title drawn over two lines: a title broken inside a word.
function brokenWords(page) {
  return page.evaluate(() => {
    const broken = [];
    document.querySelectorAll(".board-tab-title").forEach((title) => {
      const text = title.firstChild;
      const re = /\S+/g;
      let m;
      while ((m = re.exec(text.data))) {
        const range = document.createRange();
        range.setStart(text, m.index);
        range.setEnd(text, m.index + m[0].length);
        const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top)));
        if (lines.size > 1) broken.push(m[0]);
      }
    });
    return broken;
  });
}

const visibleCards = (page) => page.locator(".board-card:visible .board-card-name").allInnerTexts();

test("6, 8 and 10 tabs at 1400 and 1000 px", async (t) => {
  const { server, browser } = await adminWithBoard(t);
  sql(server.dataDir, `
    INSERT INTO customers (name, phone, postal_code, city) VALUES
      ('Bente Løvås', '948 97 942', '3510', 'Hønefoss'),
      ('Per Hønefoss', '+47 22 33 44 55', '0155', 'Oslo'),
      ('Tove Haugland', '0047 41 00 00 01', '3511', 'Hønefoss');
    INSERT INTO customer_tabs (customer_id, user_id, tab_id)
      SELECT c.id, t.user_id, t.id FROM customers c, tabs t WHERE t.sort_order = 0;`);

  for (const count of [6, 8, 10]) {
    if (count > 6) addTabs(server.dataDir, EXTRA_TABS.slice(count - 8, count - 6));
    for (const size of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
      const label = `${count} tabs at ${size.width} px`;
      const page = await newPage(browser, size, { bypassCSP: true });
      await signIn(page, server, "admin", "passord123");
      await page.goto(server.url + "/");
      const heads = page.locator("[data-tab-id] h2");
      assert.equal(await heads.count(), count, label);

      // Whole words only; a title is whole in its title and its text, however it is drawn.
      const long = EXTRA_TABS[4];
      assert.deepEqual((await brokenWords(page)).filter((w) => w !== long), [], label);
      for (const head of await heads.all()) {
        const name = await head.getAttribute("title");
        assert.equal((await head.textContent()).trim(), name, label);
      }

      // The page never scrolls sideways; the row of tabs does when they do not fit, with its
      // scrollbar in view and the buttons above it.
      assert.equal(await page.evaluate(() =>
        document.documentElement.scrollWidth <= window.innerWidth), true, label);
      const board = page.locator("#board-tabs");
      const metrics = () => board.evaluate((b) => ({
        overflow: b.scrollWidth > b.clientWidth + 1, left: b.scrollLeft,
        bar: getComputedStyle(b, "::-webkit-scrollbar").height,
        bottom: b.getBoundingClientRect().bottom,
      }));
      const before = await metrics();
      const buttons = page.locator("[data-board-scroll]");
      assert.equal(await buttons.isVisible(), before.overflow, label);
      if (count > 6) assert.ok(before.overflow, `${label}: the tabs cannot all fit`);
      if (before.overflow) {
        // Drawn always, not only while scrolling (headless Chromium hides every scrollbar, so
        // the style is what can be checked).
        assert.equal(before.bar, "12px", `${label}: the scrollbar is drawn`);
        assert.ok(before.bottom <= size.height, `${label}: the scrollbar is in view`);
        assert.match(await buttons.locator("[data-scroll-hint]").innerText(),
          /^\d+ faner? er utenfor synet$/);
        await shot(page, `board-tabs-${count}`);
        assert.deepEqual(await axeFindings(page), [], label);
        // The buttons reach the last tab and come back; the arrow keys scroll the focused row,
        // and a focused control in a tab out of view is brought into it.
        // Each press waits for the smooth scroll to come to rest; a button that says it is
        // disabled is the end of the row.
        const lastHead = heads.last();
        const press = async (by) => {
          const button = page.locator(`[data-scroll-by='${by}']`);
          if ((await button.getAttribute("aria-disabled")) === "true") return false;
          await button.click();
          await atRest(board);
          return true;
        };
        for (let i = 0; i < 8 && !(await inView(board, lastHead)) && (await press(1)); i++);
        assert.ok(await inView(board, lastHead), `${label}: the buttons reach the last tab`);
        await page.waitForSelector("[data-scroll-by='1'][aria-disabled='true']", { timeout: 5000 });
        for (let i = 0; i < 8 && (await metrics()).left > 0 && (await press(-1)); i++);
        assert.equal((await metrics()).left, 0, `${label}: and back to the first`);
        await page.waitForSelector("[data-scroll-by='-1'][aria-disabled='true']", { timeout: 5000 });
        await board.focus();
        await page.keyboard.press("ArrowRight");
        await atRest(board);
        assert.ok((await metrics()).left > 0, `${label}: the arrow keys scroll`);
        await board.evaluate((b) => { b.scrollLeft = 0; });
        const lastMenu = page.locator("[data-tab-id] .tab-menu summary").last();
        await lastMenu.focus();
        await page.waitForTimeout(200);
        assert.ok(await inView(board, lastMenu), `${label}: the keyboard's focus brings it in`);
      } else {
        await shot(page, `board-tabs-${count}`);
        assert.deepEqual(await axeFindings(page), [], label);
      }
      assert.deepEqual(page.problems, [], label);
      await page.context().close();
    }
  }

  // The filter reads a phone number with or without +47, 0047 and blanks, names in either order
  // and the postal code with its place, as the customer search does.
  const page = await newPage(browser, { width: 1000, height: 700 });
  await signIn(page, server, "admin", "passord123");
  const cases = [
    ["948 97 942", ["Bente Løvås"]],
    ["+47 948 97 942", ["Bente Løvås"]],
    ["+4794897942", ["Bente Løvås"]],
    ["0047 94897942", ["Bente Løvås"]],
    ["22334455", ["Per Hønefoss"]],
    ["41 00 00 01", ["Tove Haugland"]],
    ["Løvås Bente", ["Bente Løvås"]],
    ["Hønefoss 3510", ["Bente Løvås"]],
    ["hønefoss", ["Bente Løvås", "Per Hønefoss", "Tove Haugland"]],
    ["Oslo Bente", []],
  ];
  for (const [filter, shown] of cases) {
    await page.goto(server.url + "/");
    await page.fill("#board-filter", filter);
    assert.deepEqual(await visibleCards(page), shown, filter);
    // The page without the script gives the same cards.
    await page.goto(server.url + "/?filter=" + encodeURIComponent(filter));
    assert.deepEqual(await visibleCards(page), shown, `${filter} (server)`);
  }
  assert.deepEqual(page.problems, []);
});

// Resolves once the row has kept the same scroll position for a quarter of a second (a smooth
// scroll on a busy machine may start a few frames late).
function atRest(board) {
  return board.evaluate((b) => new Promise((resolve) => {
    let last = b.scrollLeft, since = performance.now();
    const look = (now) => {
      if (b.scrollLeft !== last) { last = b.scrollLeft; since = now; }
      if (now - since >= 250) resolve(); else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }));
}

async function inView(board, head) {
  const [outer, inner] = await Promise.all([board.boundingBox(), head.boundingBox()]);
  return inner.x >= outer.x - 1 && inner.x + inner.width <= outer.x + outer.width + 1;
}
