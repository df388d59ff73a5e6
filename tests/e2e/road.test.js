// The typical road in a real browser, against the real server and a real SMTP server on
// loopback: an administrator sets the firm up, creates a seller, imports products and registers
// a customer for the seller; the seller signs in, files the customer, holds the first
// conversation, uploads a file, builds a quote from a house model, prints it and mails it.
//
// Every page on the way is also opened in a twin window of 1000×700: there it must not scroll
// sideways and axe-core must find no critical or serious accessibility fault. Both sizes are
// saved as screenshots under tests/e2e/screenshots.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const {
  axeFindings, startServer, startSmtp, launchBrowser, newPage, shot, flashes, submit, SCREENSHOTS,
} = require("./lib/harness");
const NARROW = { width: 1000, height: 700 };
// Words that would give away an untranslated corner of a page.
const ENGLISH = /\b(Save|Cancel|Delete|Edit|Search|Submit|Back|Next|Previous|Loading|Error|Settings|Customers?|Quotes?|Files?|Products?|Users?|Password|Sign (in|out)|Log (in|out)|Upload|Open|Print|Help|Shortcuts|None|Total|Date|Name)\b/;

const pathOf = (page) => new URL(page.url()).pathname;

// YYYY-MM-DD of today plus some days, in local time like the server's dates.
function isoDate(plusDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + plusDays);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
const kortdato = (iso) => iso.split("-").reverse().join(".");

// Signs in on the sign-in page the window is sent to.
async function signInAs(page, username, password) {
  if (new URL(page.url()).pathname !== "/login") await page.goto(new URL("/login", page.url()).href);
  await page.fill("#username", username);
  await page.fill("#password", password);
  await submit(page, "main button[type=submit]");
}

// The twin: the same session in a 1000×700 window whose pages let axe-core in (the pages'
// own policy admits only their own scripts, so that window bypasses it). The main window keeps
// the policy, so a script the policy refuses still shows up there as a console error.
async function makeReviewer(browser, main) {
  const twin = await newPage(browser, NARROW, { bypassCSP: true });
  const findings = [];
  let step = 0;

  // review(name): screenshots of the main window's current page at both sizes, then the
  // sideways-scrolling and accessibility checks on the twin.
  return {
    findings,
    twin,
    async review(name, { status = 200 } = {}) {
      const label = `${String(++step).padStart(2, "0")}-${name}`;
      await shot(main, label);
      const topbar = await main.locator(".topbar").evaluate((bar) => bar.offsetHeight);
      if (topbar > 60) findings.push(`${label}: the top bar wraps at 1400px (${topbar}px high)`);
      const title = await main.title();
      if (!/ – \S/.test(title)) findings.push(`${label}: the window title names no page: ${title}`);
      const shown = await main.locator("body").innerText();
      const isoDate = shown.match(/\b\d{4}-\d{2}-\d{2}\b/);
      if (isoDate) findings.push(`${label}: a date not shown as DD.MM.YYYY: ${isoDate[0]}`);
      const english = shown.match(ENGLISH);
      if (english) findings.push(`${label}: an English word in the page: ${english[0]}`);
      await twin.context().clearCookies();
      await twin.context().addCookies(await main.context().cookies());
      const answer = await twin.goto(main.url());
      assert.equal(answer.status(), status, `${label}: status in the twin window`);
      if (status !== 200) twin.problems = twin.problems.filter((p) => !p.includes(String(status)));
      const width = await twin.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        client: document.documentElement.clientWidth,
        topbar: document.querySelector(".topbar").offsetHeight,
      }));
      if (width.topbar > 60) findings.push(`${label}: the top bar wraps (${width.topbar}px high)`);
      assert.ok(width.scroll <= NARROW.width, `${label}: ${width.scroll}px wide at 1000px`);
      if (width.scroll > width.client) findings.push(`${label}: scrolls sideways (${width.scroll}px)`);
      await shot(twin, label);
      for (const v of await axeFindings(twin)) findings.push(`${label}: ${v}`);
    },
  };
}

test("the typical road, from the first administrator to a mailed quote", async (t) => {
  const server = await startServer();
  const smtp = await startSmtp();
  const browser = await launchBrowser();
  const files = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-e2e-files-"));
  t.after(async () => {
    await browser.close();
    await server.stop();
    await smtp.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });
  const page = await newPage(browser);
  const { review, findings, twin } = await makeReviewer(browser, page);
  const go = (address) => page.goto(server.url + address);

  // ---- The administrator sets the firm up ----
  await go("/");
  assert.equal(pathOf(page), "/forste-admin");
  await review("forste-admin");
  await page.fill("#username", "admin");
  await page.fill("#display_name", "Åse Administrator");
  await page.fill("#email", "ase@example.no");
  await page.fill("#password", "passord123");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page), ["Administratorkonto opprettet. Logg inn."]);
  await review("login");
  await page.fill("#username", "admin");
  await page.fill("#password", "passord123");
  await submit(page, "main button[type=submit]");
  assert.equal(pathOf(page), "/");
  await review("tavle-tom");

  await submit(page, "nav >> text=Innstillinger");
  await page.fill("#company_name", "Lia Hus AS");
  await page.fill("#smtp_host", "127.0.0.1");
  await page.fill("#smtp_port", String(smtp.port));
  await page.fill("#smtp_username", smtp.user);
  await page.fill("#smtp_password", smtp.password);
  await page.fill("#smtp_from_name", "Lia Hus salg");
  await page.uncheck("#smtp_use_tls");
  await page.fill("#letterhead_address", "Liavegen 2\n2850 Lena");
  await page.fill("#letterhead_org_no", "987 654 321");
  await page.fill("#letterhead_phone", "61 16 00 00");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page), ["Innstillingene ble lagret."]);
  assert.equal(await page.locator(".brand").innerText(), "Lia Hus AS");
  await review("innstillinger");
  await submit(page, 'text="Tekster for kundesamtale og tilbud"');
  await review("innstillinger-tekster");
  await go("/settings/sikkerhetskopi");
  await review("sikkerhetskopi");

  await submit(page, "nav >> text=Brukere");
  await page.fill("#u-username", "Siri");
  await page.fill("#u-display-name", "Siri Selger");
  await page.fill("#u-email", "siri@kunde.test");
  await page.fill("#u-password", "startpass1");
  await submit(page, 'text="Opprett konto"');
  assert.deepEqual(await flashes(page),
    ["Selgerkonto opprettet.", "E-post med passord sendt til siri@kunde.test."]);
  const welcome = smtp.messages().at(-1);
  assert.deepEqual(welcome.rcpt_tos, ["siri@kunde.test"]);
  assert.equal(welcome.subject, "Velkommen til Lia Hus AS");
  assert.ok(welcome.parts.some((p) => p.body.includes("startpass1")));
  await review("brukere");

  await submit(page, "nav >> text=Produkter");
  const csv = path.join(files, "produkter.csv");
  fs.writeFileSync(csv, "\ufeffgruppe,modell,storrelse,leveranseform,pris,valuta,shingel\n" +
    "Hus,Lyngtun,124,Nøkkelferdig,2500000,,45000\n" +
    "Hus,Lyngtun,140,Nøkkelferdig,2890000,,52000\r\n" +
    "\n" +
    "Hytte,Fjellro,60,Byggesett,900000.50,NOK,\n" +
    "Garasje,\"Dobbel, med bod\",36,,185000,,\n" +
    // A catalogue of some length, so the lists show how they read with many rows.
    Array.from({ length: 30 }, (_, i) =>
      `Byggesett-Hus,Tunet,${70 + 5 * i},Byggesett,${1150000 + 37500 * i},,${i % 3 ? "" : 38000}\n`)
      .join("") +
    "Hytte,,48,,700000,,\n");
  await page.setInputFiles("#csv-file", csv);
  await submit(page, 'text="Last opp og kontroller"');
  // Nothing is stored before the preview is confirmed; every row is listed there.
  assert.equal(await page.locator(".import-table tbody tr").count(), 35);
  await review("produkter-import");
  await submit(page, 'text="Importer"');
  assert.deepEqual(await flashes(page),
    ["34 produkter ble importert.", "1 rad med feil ble ikke importert."]);
  assert.equal(await page.locator(".products-table tbody tr").count(), 34);
  await review("produkter");
  await submit(page, ".products-table tr:has-text('Lyngtun 124') >> text=Rediger");
  await review("produkt-rediger");
  await submit(page, 'text="Tilbake til produkter"');
  await submit(page, 'text="Oppdater priser for en hustype"');
  await page.selectOption("#bulk-group", "Hus");
  await submit(page, 'text="Vis produkter"');
  await review("produkter-priser");

  await submit(page, "nav >> text=Registrer kunde");
  await page.fill("#f-name", "Kari Nordmann");
  await page.fill("#f-phone", "900 12 345");
  await page.fill("#f-email", "kari@kunde.test");
  await page.fill("#f-address", "Lyngveien 4");
  await page.fill("#f-postal-code", "2609");
  await page.fill("#f-city", "Lillehammer");
  await page.fill("#f-notes", "Har tomt, vil bygge neste år.");
  await page.selectOption("#f-assign-to", { label: "Siri Selger" });
  await page.selectOption("#f-notify-to", { label: "Siri Selger" });
  await review("registrer-kunde");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page),
    ["Kunden ble registrert.", "Kunden ble tildelt.", "Kopi av kundeinfo sendt til Siri Selger."]);
  const notice = smtp.messages().at(-1);
  assert.deepEqual(notice.rcpt_tos, ["siri@kunde.test"]);
  assert.equal(notice.subject, "Ny kunde: Kari Nordmann");
  const cardLink = notice.parts.map((p) => p.body.match(/href="([^"]*\/customers\/\d+)"/))
    .find(Boolean)[1];
  await submit(page, "nav >> text=Registrer kunde");
  await page.fill("#f-name", "Per Uten Selger");
  await page.fill("#f-phone", "41 22 33 44");
  await page.fill("#f-city", "Gjøvik");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page), ["Kunden ble registrert."]);
  await submit(page, "nav >> text=Oversikt");
  await review("oversikt");
  await submit(page, "nav >> text=Ufordelte");
  await review("ufordelte");
  await submit(page, 'text="Logg ut"');

  // ---- The seller follows the notice's link, signs in and chooses a password ----
  await page.goto(cardLink);
  assert.equal(pathOf(page), "/login");
  await page.fill("#username", "siri");
  await page.fill("#password", "startpass1");
  await submit(page, "main button[type=submit]");
  assert.equal(pathOf(page), "/bytt-passord");
  await review("bytt-passord");
  await page.fill("#current_password", "startpass1");
  await page.fill("#password", "siri-sitt-eget");
  await page.fill("#password_confirm", "siri-sitt-eget");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page), ["Passordet ble endret."]);
  assert.equal(pathOf(page), "/");
  assert.equal(await page.locator("nav >> text=Brukere").count(), 0);

  // Her own page also holds her calendar address, shown once when made, and the morning mail.
  await submit(page, 'text="Bytt passord"');
  await page.check("#morning_mail");
  await submit(page, '#morgenpost button[type=submit]');
  assert.match((await flashes(page))[0], /^Morgenposten er slått på\./);
  assert.equal(await page.locator("#morning_mail").isChecked(), true);
  await review("egen-side");
  await submit(page, 'text="Lag ny adresse"');
  assert.match(await page.locator("#calendar-url").inputValue(),
    /^http:\/\/127\.0\.0\.1:\d+\/kalender\/[A-Za-z0-9_-]{43}\.ics$/);
  await go("/");

  // Keyboard first: "?" lists the shortcuts, "/" searches customers from any page, "n" on the
  // customer list starts a new customer, and typing in a field is left alone.
  await page.keyboard.press("?");
  await page.locator("#shortcut-help").waitFor({ state: "visible" });
  await shot(page, "hurtigtaster");
  await page.keyboard.press("Escape");
  await page.locator("#shortcut-help").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "shortcut-button");
  await page.click("#shortcut-button .shortcut-key");
  assert.equal(await page.locator("#shortcut-help").isVisible(), true);
  assert.equal(await page.getAttribute("#shortcut-button", "aria-expanded"), "true");
  await page.click("main h1");
  assert.equal(await page.locator("#shortcut-help").isVisible(), false);
  await Promise.all([page.waitForNavigation(), page.keyboard.press("/")]);
  assert.equal(pathOf(page), "/customers");
  assert.equal(await page.evaluate(() => document.activeElement.id), "customer-search");
  await page.keyboard.type("nordmann");
  assert.equal(pathOf(page), "/customers");
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  assert.equal(await page.locator(".customer-table tbody tr").count(), 1);
  await review("kunder-sok");
  await page.locator("main h1").click();
  await Promise.all([page.waitForNavigation(), page.keyboard.press("n")]);
  assert.equal(pathOf(page), "/customers/new");
  await review("ny-kunde");
  await page.goBack();
  await page.keyboard.press("Control+k");
  assert.equal(await page.evaluate(() => document.activeElement.id), "customer-search");

  // ---- The customer is filed on the board and opened from there ----
  await submit(page, ".customer-table >> text=Kari Nordmann");
  const cardPath = pathOf(page);
  assert.match(await page.locator("main").innerText(), /Siri Selger/);
  await review("kundekort");
  await page.selectOption("#tab-choice", { index: 1 });
  const tabName = (await page.locator("#tab-choice option:checked").innerText()).trim();
  await submit(page, 'text="Legg på tavlen"');
  assert.equal(pathOf(page), "/");
  const column = page.locator("[data-tab-id]", { has: page.locator(".board-card") });
  assert.equal((await column.locator("h2").innerText()).trim(), tabName);
  await submit(page, ".board-card >> text=Kari Nordmann");
  assert.equal(pathOf(page), cardPath);
  await submit(page, 'text="Rediger"');
  await review("kunde-rediger");
  await page.goBack();

  // ---- The first conversation, with a next-contact date ----
  await submit(page, "main >> text=Første kundesamtale");
  await review("forste-kundesamtale-tom");
  const nextContact = isoDate(7);
  await page.fill("#f-conversation_date", isoDate(0));
  await page.fill("#f-lead_source", "Boligmesse");
  await page.fill("#f-interest_notes", "Ser etter et hus på rundt 140 m² med tre soverom.");
  await page.fill("#f-plot_municipality", "Lillehammer");
  await page.fill("#f-bedrooms", "3");
  await page.fill("#f-preferred_model", "Lyngtun");
  await page.locator(".intake-choices input").first().check();
  await page.fill("#f-next_contact_date", nextContact);
  await submit(page, 'text="Lagre første kundesamtale"');
  assert.deepEqual(await flashes(page),
    ["Første kundesamtale ble lagret, og oppfølging lagt i kalenderen."]);
  assert.equal(await page.inputValue("#f-next_contact_date"), nextContact);
  await review("forste-kundesamtale");

  await submit(page, "nav >> text=Tavle");
  const followup = page.locator(".followup-list li", { hasText: "Kari Nordmann" });
  assert.equal(await followup.count(), 1);
  assert.equal((await followup.locator(".followup-date").innerText()).trim(), kortdato(nextContact));
  await review("tavle");

  // ---- A PDF for the customer, uploaded and opened ----
  await page.goto(server.url + cardPath);
  await submit(page, 'main >> text="Filer"');
  const pdf = path.join(files, "tomtekart.pdf");
  fs.writeFileSync(pdf, "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n" +
    "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
  await page.setInputFiles("#file-input", pdf);
  await submit(page, 'text="Last opp"');
  assert.deepEqual(await flashes(page), ["Filen ble lastet opp."]);
  await review("filer");
  const openPath = await page.locator(".files-name a", { hasText: "tomtekart.pdf" }).getAttribute("href");
  const opened = await page.request.get(server.url + openPath);
  assert.equal(opened.status(), 200);
  assert.match(opened.headers()["content-type"], /^application\/pdf/);
  assert.deepEqual(await opened.body(), fs.readFileSync(pdf));

  // ---- A quote from a house model, with its standard text, printed and mailed ----
  await submit(page, 'text="Til kundekortet"');
  await submit(page, 'main >> text="Nytt tilbud"');
  assert.equal(await page.locator("[data-picker-value]").inputValue(), cardPath.split("/").pop());
  assert.match(await page.locator("[data-picker-chosen]").innerText(), /Kari/);
  const model = page.locator("#line-1-product option", { hasText: "Lyngtun 140" }).first();
  await page.selectOption("#line-1-product", await model.getAttribute("value"));
  assert.match(await page.inputValue("#line-1-description"), /Lyngtun 140/);
  assert.equal(await page.inputValue("#line-1-price"), "2 890 000");
  assert.equal(await page.locator("[data-quote-total]").innerText(), "2 890 000,00");
  await review("nytt-tilbud");
  await submit(page, 'text="Opprett tilbud"');
  const [created] = await flashes(page);
  const quoteNo = created.match(/^Tilbud (T-\d{4}-\d{4}) ble opprettet\.$/)[1];
  assert.equal(await page.locator(".quote-lines tfoot td").innerText(), "2 890 000,00 NOK");
  assert.match(await page.locator(".quote-standard").innerText(), /Frakt er inkludert i prisen\./);
  assert.equal(await page.locator(".quote-doc-title .badge").innerText(), "Utkast");

  // The draft is edited on the same editor before it goes out.
  await submit(page, 'main >> text="Endre"');
  assert.match(await page.inputValue("#line-1-description"), /Lyngtun 140/);
  await review("endre-tilbud");
  await page.fill("#quote-notes", "Levering våren 2026.");
  await submit(page, 'text="Lagre utkastet"');
  assert.deepEqual(await flashes(page), [`Tilbud ${quoteNo} ble lagret.`]);
  assert.match(await page.locator(".quote-document").innerText(), /Levering våren 2026\./);
  await review("tilbud");

  await page.emulateMedia({ media: "print" });
  assert.equal(await page.locator(".topbar").isVisible(), false);
  assert.equal(await page.locator(".quote-mail").isVisible(), false);
  assert.equal(await page.locator(".quote-standard").isVisible(), true);
  await shot(page, "tilbud-utskrift");
  // The printed quote, as the browser would print it on A4: one page for one line.
  const printed = await page.pdf({ path: path.join(SCREENSHOTS, "tilbud-utskrift.pdf"), format: "A4" });
  assert.equal(printed.toString("latin1").match(/\/Type\s*\/Page[^s]/g).length, 1);
  await page.emulateMedia({ media: null });

  assert.equal(await page.inputValue("#quote-to-email"), "kari@kunde.test");
  await page.fill("#quote-message", "Hei Kari, her er tilbudet vi snakket om.");
  await submit(page, 'text="Send tilbud"');
  assert.deepEqual(await flashes(page), ["Tilbudet ble sendt på e-post til kari@kunde.test."]);
  const mailed = smtp.messages().at(-1);
  assert.deepEqual(mailed.rcpt_tos, ["kari@kunde.test"]);
  assert.equal(mailed.subject, `Tilbud ${quoteNo} fra Lia Hus AS`);
  assert.ok(mailed.parts.some((p) => p.body.includes("Frakt er inkludert i prisen.")));
  assert.equal(await page.locator(".quote-doc-title .badge").innerText(), "Sendt");
  assert.match(await page.locator(".quote-mailings").innerText(), /til kari@kunde\.test/);
  assert.equal(await page.locator('main >> text="Endre"').count(), 0);
  await submit(page, 'text="Marker som akseptert"');
  assert.deepEqual(await flashes(page), [`Tilbud ${quoteNo} er markert som akseptert.`]);
  assert.equal(await page.locator(".quote-doc-title .badge").innerText(), "Akseptert");
  await review("tilbud-akseptert");
  assert.ok(mailed.parts.some((p) => p.filename === `Tilbud-${quoteNo}.pdf`));

  // The quote's own PDF, from "Last ned PDF": its text, and a picture of its first page beside
  // the screenshots.
  const pdfAnswer = await page.request.get(page.url() + "/pdf");
  assert.equal(pdfAnswer.status(), 200);
  assert.equal(pdfAnswer.headers()["content-type"], "application/pdf");
  const quotePdf = path.join(SCREENSHOTS, "tilbud-pdf.pdf");
  fs.writeFileSync(quotePdf, await pdfAnswer.body());
  const pdfText = execFileSync("pdftotext", ["-layout", quotePdf, "-"]).toString("utf8");
  for (const expected of [quoteNo, "Lia Hus AS", "Org.nr. 987 654 321", "Lyngtun 140",
    "2 890 000,00 NOK", "Totalt (NOK)", "Frakt er inkludert i prisen.", "Aksept av tilbud"]) {
    assert.ok(pdfText.includes(expected), `the PDF says ${expected}`);
  }
  execFileSync("pdftoppm", ["-png", "-r", "80", "-singlefile", quotePdf,
    path.join(SCREENSHOTS, "tilbud-pdf-side-1")]);

  await submit(page, "nav >> text=Tilbud");
  assert.equal(await page.locator(".quotes-table tbody tr").count(), 1);
  await review("tilbudsliste");

  // A new quote from the list: the customer is found by typing, and the choice is the form's.
  await go("/quotes/new");
  await page.fill("[data-picker-query]", "kari");
  const match = page.locator("[data-picker-results] input[type=radio]").first();
  await match.waitFor();
  await match.check();
  assert.equal(await page.locator("[data-picker-value]").inputValue(), cardPath.split("/").pop());
  await review("nytt-tilbud-kundesok");
  await go("/customers/999999");
  page.problems = page.problems.filter((p) => !p.includes("404"));
  await review("ikke-funnet", { status: 404 });
  await go("/users");
  page.problems = page.problems.filter((p) => !p.includes("403"));
  await review("ingen-tilgang", { status: 403 });

  // ---- A backup, and a restore through its confirmation ----
  // The administrator downloads a backup, registers one customer more, and puts the backup
  // back: the page before the replacement compares the two, and afterwards the customer
  // registered since is gone, Kari Nordmann is there, and everyone signs in again.
  await submit(page, 'text="Logg ut"');
  await signInAs(page, "admin", "passord123");
  await go("/settings/sikkerhetskopi");
  await page.fill("#passphrase", "lang nok passordfrase");
  await page.fill("#passphrase_repeat", "lang nok passordfrase");
  const [download] = await Promise.all([page.waitForEvent("download"),
    page.click('text="Last ned sikkerhetskopi"')]);
  const backupFile = path.join(files, "kopi.varnikbackup");
  await download.saveAs(backupFile);
  await go("/customers/registrer");
  await page.fill("#f-name", "Etter Kopien");
  await submit(page, "main button[type=submit]");
  assert.deepEqual(await flashes(page), ["Kunden ble registrert."]);

  await go("/settings/sikkerhetskopi");
  await page.setInputFiles("#backup_file", backupFile);
  await page.fill("#restore_passphrase", "lang nok passordfrase");
  await submit(page, 'main button:text-is("Gjenopprett")');
  assert.equal(pathOf(page), "/settings/sikkerhetskopi/gjenopprett");
  const counts = await page.locator("tr", { has: page.locator('th:text-is("Kunder")') })
    .locator("td").allInnerTexts();
  assert.equal(Number(counts[0]), Number(counts[1]) + 1, `customers now and in the backup: ${counts}`);
  await shot(page, "gjenopprett-bekreft");
  // The confirmation is the answer to the upload, so the twin cannot open it by address: it
  // gets the same page's markup for the narrow-window and accessibility checks.
  await twin.setContent(await page.content(), { url: page.url() });
  for (const v of await axeFindings(twin)) findings.push(`gjenopprett-bekreft: ${v}`);
  await submit(page, 'text="Erstatt dataene og gjenopprett"');
  assert.equal(pathOf(page), "/login");
  assert.match((await flashes(page))[0], /^Sikkerhetskopien ble gjenopprettet\./);
  await signInAs(page, "admin", "passord123");
  await go("/customers");
  const names = await page.locator(".customer-table tbody").innerText();
  assert.ok(names.includes("Kari Nordmann") && !names.includes("Etter Kopien"), names);

  assert.deepEqual(findings, []);
  assert.deepEqual(page.problems, []);
  assert.deepEqual(twin.problems, []);
});
