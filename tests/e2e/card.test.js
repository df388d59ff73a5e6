// The customer card with everything a seller has on it (the first conversation, quotes, files,
// follow-ups and a long history) at 1400 and 1000 px: every section on the page, nothing wider
// than the window, axe-core passes; archiving and restoring from the card without scripts, and
// the list of archived customers.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const path = require("node:path");
const { axeFindings, withAdmin, newPage, shot, signIn, submit, flashes } = require("./lib/harness");

// One customer of the admin's with a full card; a long file name and a long reassignment test
// the columns' wrapping.
function seedCard(dataDir) {
  execFileSync("sqlite3", [path.join(dataDir, "varnik_crm.db"), `
    INSERT INTO customers (id, name, phone, email, address, postal_code, city, notes, assigned_user_id)
      SELECT 1, 'Berit Ødegård', '+47 900 12 345', 'berit.odegard@eksempel-epost.no',
             'Storgata 1', '2609', 'Lillehammer', 'Vil ha hytte på fjellet.', id
      FROM users WHERE username = 'admin';
    INSERT INTO customer_intake_forms (customer_id, conversation_date, lead_source,
        budget_range_selected, assessment_selected, next_step_selected, next_contact_date)
      VALUES (1, '2026-12-01', 'Messe på Hamar', '2-4 mill', 'Varm lead', 'Send tilbud,Befaring',
              '2031-01-10');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
    INSERT INTO quotes (quote_no, customer_id, quote_date, status, total)
      SELECT printf('T-2026-%04d', i), 1, printf('2026-%02d-01', 1 + i % 12),
             CASE i % 4 WHEN 0 THEN 'Utkast' WHEN 1 THEN 'Sendt' WHEN 2 THEN 'Akseptert' ELSE 'Tapt' END,
             1250000 + i * 1000 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
    INSERT INTO attachments (entity_type, entity_id, original_name, stored_name, file_path)
      SELECT 'customer', 1,
             CASE i WHEN 1 THEN 'situasjonsplan-med-tomtegrenser-og-avkjorsel-godkjent-av-kommunen.pdf'
                    ELSE printf('tegning-%d.pdf', i) END, 'x', 'attachments/customer/1/x' FROM n;
    INSERT INTO calendar_events (title, event_date, customer_id, assigned_user_id)
      SELECT 'Ring om tomten', date('now', 'localtime', '+3 days'), 1, id FROM users WHERE username = 'admin';
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
    INSERT INTO customer_history (customer_id, user_id, kind, detail, created_at)
      SELECT 1, (SELECT id FROM users WHERE username = 'admin'),
             CASE i % 5 WHEN 0 THEN 'quote_made' WHEN 1 THEN 'file_added' WHEN 2 THEN 'follow_up_done'
                        WHEN 3 THEN 'reassigned' ELSE 'intake_saved' END,
             CASE i % 5 WHEN 0 THEN printf('T-2026-%04d', i) WHEN 1 THEN 'tegning.pdf'
                        WHEN 2 THEN 'Ring om tomten'
                        WHEN 3 THEN 'Åse Administrator med et langt navn → Ola Nordmann Selgersen' ELSE '' END,
             datetime('2026-12-01 08:00:00', printf('+%d hours', i)) FROM n;`]);
}

test("the full card reads at 1400 and 1000 px, and archives and restores", async (t) => {
  const { server, browser, page: first } = await withAdmin(t);
  seedCard(server.dataDir);

  for (const size of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
    const page = await newPage(browser, size, { bypassCSP: true });
    await signIn(page, server, "admin", "passord123");
    await page.goto(server.url + "/customers/1");
    assert.deepEqual(await page.locator("main h2").allInnerTexts(), [
      "Kontaktinformasjon", "På tavlen din", "Første kundesamtale", "Tilbud", "Oppfølginger",
      "Filer", "Historikk", "Notater"]);
    assert.equal(await page.locator("[aria-labelledby=quotes-heading] tbody tr").count(), 20);
    assert.equal(await page.locator("[aria-labelledby=card-files-heading] tbody tr").count(), 10);
    assert.equal(await page.locator(".history li").count(), 50);
    assert.equal(await page.evaluate(() =>
      document.documentElement.scrollWidth <= window.innerWidth), true);
    // No section pokes out of its card, and no table needs scrolling sideways.
    const wide = await page.evaluate(() => [...document.querySelectorAll("main .card, main .table-wrap")]
      .filter((c) => c.scrollWidth > c.clientWidth + 1)
      .map((c) => c.closest(".card").getAttribute("aria-labelledby")));
    assert.deepEqual(wide, []);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, "customer-card");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }

  // Archived: marked on the card, with the way back; no script needed.
  const page = await newPage(browser, { width: 1000, height: 700 }, { bypassCSP: true, javaScriptEnabled: false });
  await signIn(page, server, "admin", "passord123");
  await page.goto(server.url + "/customers/1");
  await submit(page, "form[action$='/arkiver'] button");
  assert.deepEqual(await flashes(page), ["Kunden ble arkivert."]);
  assert.equal(await page.locator("#archived-heading").innerText(), "Kunden er arkivert");
  // The administrator's list of archived customers holds it.
  const list = await newPage(browser, { width: 1000, height: 700 }, { bypassCSP: true });
  await signIn(list, server, "admin", "passord123");
  await list.goto(server.url + "/customers/arkiv");
  assert.deepEqual(await list.locator("main tbody a").allInnerTexts(), ["Berit Ødegård"]);
  assert.deepEqual(await axeFindings(list), []);
  await list.context().close();
  await submit(page, "form[action$='/gjenopprett'] button");
  assert.deepEqual(await flashes(page), ["Kunden er hentet tilbake fra arkivet."]);
  assert.equal(await page.locator("#archived-heading").count(), 0);
  await page.context().close();
});
