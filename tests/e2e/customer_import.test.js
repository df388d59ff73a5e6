// Importing customers in a real browser: the upload page, and the preview of a file with new
// customers, customers already registered and an unknown seller, at 1400 and 1000 px with
// axe-core; then choices made without a script and the import confirmed.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { withAdmin, axeFindings, newPage, shot, flashes, submit, signIn, sqlite } =
  require("./lib/harness");

const SIZES = [{ width: 1400, height: 900 }, { width: 1000, height: 700 }];

test("customers come in from a spreadsheet after a preview", async (t) => {
  const { server, browser, page: setup } = await withAdmin(t);
  sqlite(server.dataDir, `
    INSERT INTO users (username, display_name, password_hash)
      VALUES ('ola', 'Ola Selger', '!'), ('kari', 'Kari Nordmann', '!'), ('kari2', 'Kari Nordmann', '!');
    INSERT INTO customers (name, phone, email, postal_code, city)
      VALUES ('Berit Hansen', '22 33 44 55', 'berit@example.no', '0155', 'Oslo');`);
  await setup.close();
  const files = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-e2e-import-"));
  t.after(() => fs.rmSync(files, { recursive: true, force: true }));
  const csv = path.join(files, "kunder fra regnearket.csv");
  fs.writeFileSync(csv, "\ufeffNavn;Mobil;E-post;Adresse;Postnr;Poststed;Notater;Selger;Fødselsdag\r\n" +
    "Berit H.;+47 22334455;;Storgata 1;0155;Oslo;Vil ha hytte;ola;1970\r\n" +
    "Kari Ås;900 11 222;kari.aas@example.no;Fjellvegen 12;2609;Lillehammer;;Kari Nordmann;\r\n" +
    "Kari Ås;+4790011222;;;;;;kari2;\r\n" +
    ";;;;;;Rad uten navn;;\r\n" +
    Array.from({ length: 40 }, (_, i) =>
      `Kunde ${i + 1} Ødegård;9${String(1000000 + i)};k${i}@example.no;Gate ${i};0${150 + i};Oslo;` +
      `${i % 3 ? "" : "Ring etter kl. 16, helst på tirsdager"};${i % 2 ? "ola" : "kari2"};\r\n`).join(""));

  for (const size of SIZES) {
    const page = await newPage(browser, size, { bypassCSP: true });
    await signIn(page, server, "admin", "passord123");
    await page.goto(server.url + "/customers");
    await submit(page, "text=Importer kunder");
    assert.equal(new URL(page.url()).pathname, "/customers/import");
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, `kunder-import-${size.width}`);
    await page.setInputFiles("#import-file", csv);
    await submit(page, 'text="Last opp og kontroller"');
    assert.match(new URL(page.url()).pathname, /^\/customers\/import\/\d+$/);
    assert.equal(await page.locator(".customer-import-table tbody tr").count(), 44);
    assert.equal(await page.evaluate(() =>
      document.documentElement.scrollWidth <= window.innerWidth), true, `sideways at ${size.width}`);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, `kunder-import-kontroll-${size.width}`);
    assert.deepEqual(page.problems, []);
    if (size.width === 1400) {
      await submit(page, 'text="Avbryt importen"');
      assert.deepEqual(await flashes(page), ["Importen ble avbrutt. Ingenting ble lagret."]);
      await page.context().close();
      continue;
    }
    await page.context().close();
  }

  // Without a script: the row's own choice, in the table below the form, is sent with it.
  const page = await newPage(browser, { width: 1000, height: 700 }, { javaScriptEnabled: false });
  await signIn(page, server, "admin", "passord123");
  await page.goto(server.url + "/customers/import");
  await page.setInputFiles("#import-file", csv);
  await submit(page, 'text="Last opp og kontroller"');
  await page.selectOption("select[name=valg_2]", "oppdater");
  await submit(page, "#import-choices button[formaction]");
  assert.deepEqual(await flashes(page), [
    "41 kunder ble importert fra kunder fra regnearket.csv.",
    "1 registrert kunde ble oppdatert.",
    "1 rad som ligner kunder som finnes, ble hoppet over.",
    "1 rad med feil ble ikke importert.",
  ]);
  assert.deepEqual(page.problems, []);
});
