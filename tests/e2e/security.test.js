// Security probes in a real browser: markup stored in every text field never runs on any page,
// forms posted from another origin do not act on a signed-in session, forged and outdated
// session cookies are refused, an uploaded HTML file is never shown as a page, no answer shows
// an error's inner text, and every answer carries the security headers.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { serveFolder, startServer, launchBrowser, newPage, firstAdmin, signIn } =
  require("./lib/harness");

// Markup that would run, add an attribute or a template tag if it were not escaped.
const P = `<script>window.__xss=1</script>"'><img src=x onerror="window.__xss=2">` +
  `" onmouseover="window.__xss=3" {{company_name}}`;

// A page of another origin that posts a form to `action` as soon as it loads.
function attackerSite(action, fields) {
  const inputs = Object.entries(fields)
    .map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join("");
  const body = `<!doctype html><form id="f" method="post" action="${action}">${inputs}</form>` +
    `<script>document.getElementById("f").submit()</script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    port: server.address().port,
    close: () => new Promise((r) => server.close(r)),
  })));
}

// What a page shows of stored markup that escaped its escaping.
async function injected(page) {
  return page.evaluate(() => {
    const found = [];
    if (window.__xss !== undefined) found.push(`script ran (${window.__xss})`);
    for (const el of document.querySelectorAll("*")) {
      for (const a of el.attributes) {
        if (a.name.startsWith("on")) found.push(`${el.tagName} ${a.name}`);
      }
    }
    if (document.querySelector("img[src=x]")) found.push("img element");
    for (const s of document.querySelectorAll("script")) {
      if (!s.src.endsWith("/static/app.js")) found.push("script element");
    }
    return found;
  });
}

test("security probes", async (t) => {
  const server = await startServer();
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  const dialogs = [];
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  const answers = [];
  page.on("response", (r) => answers.push(r));
  await firstAdmin(page, server);
  const url = (p) => server.url + p;
  // Posts a form with the signed-in session, as the program's own pages do.
  const post = (p, form) => page.request.post(url(p), { form, maxRedirects: 0 });

  await t.test("stored markup in every text field never runs", async () => {
    await post("/settings", { company_name: P, smtp_from_name: P, smtp_host: "", smtp_port: "" });
    await post("/users/new", { username: "selger", display_name: P, email: "s@example.no",
      password: "passord123", role: "Bruker" });
    let r = await post("/customers/new", { name: P, phone: P, email: P, address: P,
      postal_code: P, city: P, notes: P });
    const customer = r.headers().location;
    assert.match(customer, /^\/customers\/\d+$/);
    await post("/tabs", { name: P });
    await page.goto(url("/"));
    const tabIds = await page.locator("[data-tab-id]").evaluateAll(
      (els) => els.map((e) => e.getAttribute("data-tab-id")));
    await post(customer + "/assign-tab", { tab_id: tabIds[tabIds.length - 1] });
    await post(`/unassigned/${customer.split("/")[2]}/assign`, { seller_id: "2" });

    await post("/settings/intake", { group_key: "plot_status", prompt_label: P, options: `${P},Ja` });
    await post("/settings/boilerplate", { group_key: "hustype_standard", body_text: P });
    const intake = { plot_status: P, concept_points: P };
    for (const f of ["conversation_date", "lead_source", "interest_notes", "plot_address",
      "preferred_model", "top_priorities", "seller_responsible_for"]) {
      intake[f] = P;
    }
    // The next-contact date must be a date; the follow-up it gives carries the customer's name.
    intake.next_contact_date = "2031-05-02";
    await post(customer + "/intake", intake);
    await post("/oppfolging", { event_date: "2031-05-03", title: P, notes: P,
      customer_id: customer.split("/")[2] });

    await post("/products/new", { group_name: P, model_name: P, size: P, delivery_form: P,
      currency: P, unit_price: "1" });
    await post("/products/new", { group_name: "Hus", model_name: P, unit_price: "2500000" });
    await page.goto(url("/products"));
    const productIds = await page.locator("a[href$='/edit']").evaluateAll(
      (els) => els.map((e) => e.getAttribute("href").split("/")[2]));
    const cid = customer.split("/")[2];
    r = await post("/quotes/new", { customer_id: cid, quote_date: "2025-03-01", notes: P,
      "product_id[]": productIds[0], "description[]": P, "quantity[]": "1", "unit_price[]": "1" });
    const quote = r.headers().location;
    assert.match(quote, /^\/quotes\/\d+$/);
    r = await post("/quotes/new", { customer_id: cid, quote_date: "2025-03-01",
      "product_id[]": productIds[1], "description[]": P, "quantity[]": "1", "unit_price[]": "1" });
    const houseQuote = r.headers().location;
    await page.request.post(url(customer + "/files"), { maxRedirects: 0, multipart: {
      file: { name: `${P}.pdf`, mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4") },
    } });
    // Refused forms show what was typed, and messages quote the value they refused.
    await post("/products/new", { group_name: "Hus", model_name: "X", unit_price: P });

    const pages = ["/products", "/", "/customers", `/customers?q=${encodeURIComponent(P)}`,
      customer, customer + "/edit", customer + "/intake", customer + "/files", "/customers/new",
      "/customers/registrer", "/unassigned", "/oversikt", "/oppfolging", "/oppfolging?selger=alle", `/products?group=${encodeURIComponent(P)}`,
      `/products/${productIds[0]}/edit`, `/products/bulk-price?group=${encodeURIComponent(P)}`,
      "/quotes", "/quotes/new", `/quotes/new?customer_id=${cid}&product_id=${productIds[0]}`,
      quote, houseQuote, "/users", "/users/2", "/settings", "/settings/intake", "/bytt-passord",
      `/login?neste=${encodeURIComponent(P)}`];
    for (const p of pages) {
      await page.goto(url(p));
      assert.deepEqual(await injected(page), [], p);
      if (!p.includes("?")) assert.ok((await page.content()).length > 0);
    }
    // The stored text is shown as text: the card shows the name exactly as typed.
    await page.goto(url(customer));
    assert.equal((await page.locator("main h1").first().innerText()).trim(), P);
    await page.goto(url(houseQuote));
    assert.ok((await page.locator("main").innerText()).includes(P));

    // Forms refused and shown again with the values typed.
    await page.goto(url(customer + "/edit"));
    await page.fill("#f-name", "");
    await page.evaluate(() => { for (const f of document.forms) f.noValidate = true; });
    await Promise.all([page.waitForNavigation(), page.click("main button[type=submit]")]);
    assert.deepEqual(await injected(page), []);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(page.problems, []);
  });

  await t.test("a form posted from another origin does not act on the session", async () => {
    const probes = [
      // Another port of the same address: the same site, so the Lax cookie goes along and the
      // frame turns the post away for its origin.
      { host: "127.0.0.1", name: "Fra samme maskin", landing: "/customers/new",
        text: "403 Skjemaet kom fra en annen side" },
      // Another host name: another site, so the Lax cookie stays home and the gate asks for a
      // sign-in.
      { host: "localhost", name: "Fra annet nettsted", landing: "/login", text: "Logg inn" },
    ];
    for (const probe of probes) {
      const site = await attackerSite(url("/customers/new"), { name: probe.name });
      try {
        await page.goto(`http://${probe.host}:${site.port}/`);
        await page.waitForURL((u) => u.port !== String(site.port));
      } finally {
        await site.close();
      }
      assert.equal(new URL(page.url()).pathname, probe.landing);
      assert.ok((await page.locator("h1").first().innerText()).includes(probe.text));
      await page.goto(url("/customers"));
      assert.ok(!(await page.content()).includes(probe.name), probe.host);
    }
    // The session itself is untouched and the program's own forms still work.
    await page.goto(url("/customers/new"));
    await page.fill("#f-name", "Egen kunde");
    await Promise.all([page.waitForNavigation(), page.click("main button[type=submit]")]);
    assert.match(new URL(page.url()).pathname, /^\/customers\/\d+$/);
  });

  await t.test("an uploaded HTML file is never shown as a page", async () => {
    await page.goto(url("/customers/new"));
    await page.fill("#f-name", "Filkunde");
    await Promise.all([page.waitForNavigation(), page.click("main button[type=submit]")]);
    const files = new URL(page.url()).pathname + "/files";
    const html = "<!doctype html><html><body><h1 id=owned>Hei</h1>" +
      "<script>window.__xss=1;alert(1)</script></body></html>";
    for (const name of ["side.pdf", "bilde.png", "side.html"]) {
      await page.request.post(url(files), { maxRedirects: 0, multipart: {
        file: { name, mimeType: "text/html", buffer: Buffer.from(html) } } });
    }
    await page.goto(url(files));
    assert.deepEqual(await page.locator(".flash").allInnerTexts(),
      ["Filen ble lastet opp.", "Filen ble lastet opp.",
        "Filtypen er ikke støttet. Bruk PDF, PNG, JPG, JPEG eller WEBP."]);
    const links = await page.locator("td.files-name a").evaluateAll(
      (els) => els.map((e) => e.getAttribute("href")));
    assert.equal(links.length, 2);
    for (const link of links) {
      const answer = await page.request.get(url(link));
      const h = answer.headers();
      assert.ok(!h["content-type"].startsWith("text/html"), h["content-type"]);
      assert.equal(h["x-content-type-options"], "nosniff");
      assert.equal(h["content-security-policy"], "sandbox");
      assert.match(h["content-disposition"], /^inline; /);
      // Opened in the browser: a picture that does not load, or a document to keep; never
      // the page inside it.
      try {
        await page.goto(url(link));
        assert.equal(await page.locator("#owned").count(), 0);
        assert.deepEqual(await injected(page).catch(() => []), []);
      } catch (e) {
        assert.match(String(e), /Download is starting|net::ERR_ABORTED/);
      }
    }
    assert.deepEqual(dialogs, []);
  });

  await t.test("no answer shows an error's inner text", async () => {
    const broken = await post("/quotes/new", { customer_id: "999999", quote_date: "2025-03-01",
      "description[]": "Linje" });
    assert.equal(broken.status(), 500);
    assert.equal(await broken.text(), "Det oppstod en feil på serveren.");
    assert.equal(broken.headers()["x-content-type-options"], "nosniff");
    for (const [method, p] of [["GET", "/finnes/ikke"], ["GET", "/logout"],
      ["GET", "/customers/999999"], ["GET", "/quotes/999999"], ["DELETE", "/customers"]]) {
      const a = await page.request.fetch(url(p), { method, maxRedirects: 0 });
      const text = await a.text();
      assert.ok(a.status() >= 400 && a.status() < 500, `${method} ${p}: ${a.status()}`);
      assert.doesNotMatch(text, /SQLite|constraint|what\(\)|std::|exception/i, p);
    }
  });

  await t.test("every answer carries the security headers", async () => {
    assert.ok(answers.length > 50);
    for (const a of answers) {
      // A stored file opened in the page may turn into a download, whose answer the browser
      // abandons before reporting its headers; those answers are checked directly above.
      if (!a.url().startsWith(server.url) || /\/files\/\d+$/.test(a.url())) continue;
      const h = await a.allHeaders();
      assert.equal(h["x-content-type-options"], "nosniff", a.url());
      if ((h["content-type"] || "").startsWith("text/html")) {
        assert.match(h["content-security-policy"], /script-src 'self'/, a.url());
        assert.match(h["content-security-policy"], /frame-ancestors 'none'/, a.url());
        assert.equal(h["referrer-policy"], "same-origin", a.url());
      }
    }
  });
});

test("forged and outdated session cookies are refused", async (t) => {
  const firstKey = "første nøkkel, lang nok til å signere økter";
  const secondKey = "andre nøkkel, også lang nok til å signere økter";
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-e2e-"));
  const browser = await launchBrowser();
  let server = await serveFolder(dataDir, { VARNIK_CRM_SECRET: firstKey });
  t.after(async () => {
    await browser.close();
    await server.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const page = await newPage(browser);
  await firstAdmin(page, server);
  await page.request.post(server.url + "/users/new", { form: { username: "selger",
    display_name: "Selger", email: "s@example.no", password: "passord123", role: "Bruker" } });
  await page.request.post(server.url + "/logout");
  await signIn(page, server, "selger", "passord123");
  // A first sign-in with a password from the welcome mail asks for a new one.
  if (new URL(page.url()).pathname === "/bytt-passord") {
    await page.fill("#current_password", "passord123");
    await page.fill("#password", "passord456");
    await page.fill("#password_confirm", "passord456");
    await Promise.all([page.waitForNavigation(), page.click("main button[type=submit]")]);
  }
  const context = page.context();
  const [cookie] = await context.cookies();
  assert.equal(cookie.name, "varnik_session");
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Lax");
  // Where the board sends this browser: the board itself when signed in, else the sign-in page.
  const landing = async () => {
    await page.goto(server.url + "/");
    return new URL(page.url()).pathname;
  };
  assert.equal(await landing(), "/");

  // The payload rewritten to name another session, the seller's signature kept.
  const [payload, signature] = cookie.value.split(".");
  const data = JSON.parse(Buffer.from(payload, "base64url").toString());
  data.sid = (data.sid[0] === "A" ? "B" : "A") + data.sid.slice(1); // never the same token
  const forged = Buffer.from(JSON.stringify(data)).toString("base64url") + "." + signature;
  await context.addCookies([{ ...cookie, value: forged }]);
  assert.equal(await landing(), "/login");
  const head = signature.startsWith("AAAA") ? "BBBB" : "AAAA";
  await context.addCookies([{ ...cookie, value: payload + "." + head + signature.slice(4) }]);
  assert.equal(await landing(), "/login");

  // The same cookie after a restart with the same key still counts; after a key change not.
  await context.addCookies([cookie]);
  await server.stop();
  server = await serveFolder(dataDir, { VARNIK_CRM_SECRET: firstKey });
  assert.equal(await landing(), "/");
  await server.stop();
  server = await serveFolder(dataDir, { VARNIK_CRM_SECRET: secondKey });
  assert.equal(await landing(), "/login");
});
