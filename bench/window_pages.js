#!/usr/bin/env node
// What a person waits for in a browser: Debian's Chromium (headless, through playwright-core)
// opens the main pages of a data folder from bench_seed and, for each, prints the time to first
// paint, to the load event and to the end of the last long task (when the page answers a click
// or a key), the longest task, the renderer's memory, and beside them the server's own time
// (request sent to last byte, from the page's navigation timing) and the page's size.
//   node bench/window_pages.js <data folder> [runs, default 3] [pages, e.g. board,customers]
// Environment: VARNIK_TEST_SERVER (default build/tests/varnik-crm-test-server). The folder is
// copied first; the seller is selger1 and the administrator admin (password benchpassord).
"use strict";
const path = require("node:path");
const fs = require("node:fs");
const os = require("node:os");
const { execFileSync } = require("node:child_process");

const SOURCE_DIR = path.resolve(__dirname, "..");
process.env.VARNIK_SOURCE_DIR = SOURCE_DIR;
const harness = require(path.join(SOURCE_DIR, "tests/e2e/lib/harness.js"));

// Long tasks and paints are recorded from the very start of each document.
const OBSERVE = `
  window.__long = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration]);
    }).observe({ type: "longtask", buffered: true });
  } catch (e) {}
`;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}

// The resident memory of Chromium's renderer processes (the web view's part), in MB.
function rendererMegabytes() {
  let kb = 0;
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmd.includes("chromium") || !cmd.includes("--type=renderer")) continue;
      const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/);
      if (m) kb = Math.max(kb, Number(m[1]));
    } catch (e) { /* the process ended */ }
  }
  return kb / 1024;
}

async function measure(page, url) {
  await page.goto(url, { waitUntil: "load", timeout: 120000 });
  // A moment for the tasks that the load event starts.
  await page.waitForTimeout(300);
  return page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const paint = performance.getEntriesByName("first-contentful-paint")[0];
    const long = window.__long || [];
    const lastEnd = long.reduce((m, [s, d]) => Math.max(m, s + d), 0);
    return {
      server: nav.responseEnd - nav.requestStart,
      firstByte: nav.responseStart - nav.requestStart,
      paint: paint ? paint.startTime : NaN,
      load: nav.loadEventEnd,
      ready: Math.max(nav.loadEventEnd, lastEnd),
      longest: long.reduce((m, [, d]) => Math.max(m, d), 0),
      bytes: nav.decodedBodySize,
      rows: document.querySelectorAll("tbody tr, [data-card]").length,
    };
  });
}

async function main() {
  const seed = process.argv[2];
  const runs = Number(process.argv[3] || 3);
  if (!seed) throw new Error("usage: node bench/window_pages.js <data folder> [runs]");
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "varnik-window-pages-"));
  execFileSync("cp", ["-a", seed + "/.", data]);
  const server = await harness.serveFolder(data);
  const browser = await harness.launchBrowser();
  try {
    const seller = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const admin = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    for (const c of [seller, admin]) await c.addInitScript(OBSERVE);
    const sp = await seller.newPage();
    const ap = await admin.newPage();
    await harness.signIn(sp, server, "selger1", "benchpassord");
    await harness.signIn(ap, server, "admin", "benchpassord");
    await sp.goto(server.url + "/");
    const card = await sp.getAttribute("[data-card] a[href^='/customers/']", "href");
    const pages = [
      ["board", sp, "/"],
      ["customers", sp, "/customers"],
      ["customers last", sp, "/customers?side=100000"],
      ["search 'sen'", sp, "/customers?q=sen"],
      ["card", sp, card],
      ["intake", sp, card + "/intake"],
      ["quotes", sp, "/quotes"],
      ["products", sp, "/products"],
      ["overview", ap, "/oversikt"],
      ["unassigned", ap, "/unassigned"],
    ];
    console.log(`${path.basename(seed)}: median of ${runs} runs (ms), Chromium ${browser.version()}, ` +
      `load average ${os.loadavg()[0].toFixed(1)}`);
    console.log("page             KB   rows  server  paint   load  ready  longest  renderer MB");
    const only = process.argv[4] ? process.argv[4].split(",") : null;
    for (const [name, page, url] of pages) {
      if (only && !only.includes(name)) continue;
      const results = [];
      for (let i = 0; i < runs; i++) results.push(await measure(page, server.url + url));
      const m = (k) => median(results.map((r) => r[k]));
      console.log(
        name.padEnd(15) + String(Math.round(m("bytes") / 1024)).padStart(5) +
        String(m("rows")).padStart(7) + [m("server"), m("paint"), m("load"), m("ready"), m("longest")]
          .map((v) => String(Math.round(v)).padStart(7)).join("") +
        rendererMegabytes().toFixed(0).padStart(13));
    }
  } finally {
    await browser.close();
    await server.stop();
    fs.rmSync(data, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
