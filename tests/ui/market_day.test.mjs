// The monitor's market-day check on the page clock: a weekday holiday read from the minute data
// (no pass, the hint, the next look on the next weekday), a normal day, a failed check and the
// fixed-frequency mode, which never asks.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  calm,
  savedState,
  until,
  scanDone,
  chinaTime,
} from "./helpers.mjs";

let server;
let browser;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const MIN = 60000;
const FOUR = [
  { code: "600519", name: "贵州茅台" },
  { code: "000001", name: "平安银行" },
  { code: "300750", name: "宁德时代" },
  { code: "601318", name: "中国平安" },
];

// detect_track answers calmly for every code; minute_bars answers by `data.minute`: a day for
// every code, "error" to reject, or a map code -> day.
async function answerMarket(page, minute) {
  await setRules(
    page,
    {
      detect_track: "return data.calm[args.code];",
      minute_bars: `
        const m = typeof data.minute === "string" ? data.minute : data.minute[args.code];
        if (m === "error") return {error: "请求腾讯分时失败: 连接超时"};
        return {value: {date: m, bars: m ? [{time: "15:00", price: 10, volume: 100, amount: 1000}] : []}};`,
    },
    {
      minute,
      calm: Object.fromEntries(FOUR.map((s) => [s.code, calm(s.code, s.name)])),
    },
  );
}

// The market-day checks and the scans, in order; the daily analysis that follows a stock's first
// scan of the day runs beside the passes and is left out.
function calls(page) {
  return page.evaluate(() =>
    window.__fake.calls
      .filter((c) => c.cmd !== "analyze_stock")
      .map((c) => (c.cmd === "minute_bars" ? "m:" + c.args.code : c.cmd)),
  );
}

function hint(page) {
  return page.textContent("#monitorHint");
}

async function startMonitoring(page) {
  await page.click("#toggleMonitorBtn");
  await page.clock.runFor(0);
}

// The tick is over (pass or verdict) and the next one is armed, so moving the clock fires it.
function armed(page) {
  return until(page, async () => {
    const { monitor } = await import("./monitor.js");
    return monitor.timer !== null && !monitor.scanInFlight;
  });
}

function detectCount(page) {
  return page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "detect_track").length);
}

test("holiday: no pass, the hint, the next look on the next weekday's 09:35", async () => {
  // Friday 2 October, a weekday of the National Day week; the data stops on 30 September.
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-10-02T09:40"),
    storage: { watchlist: FOUR },
  });
  await answerMarket(page, "2026-09-30");
  await startMonitoring(page);
  await until(page, () => document.getElementById("monitorHint").textContent.includes("休市"));
  await armed(page);
  assert.equal(await hint(page), "今日休市（行情停留在 2026-09-30）");
  // Three stocks asked, none scanned.
  assert.deepEqual(await calls(page), ["m:600519", "m:000001", "m:300750"]);

  // Switching off and on the same day asks nothing new and still scans nothing.
  await page.click("#toggleMonitorBtn");
  await startMonitoring(page);
  await armed(page);
  await page.clock.runFor(10 * MIN);
  assert.equal((await calls(page)).length, 3);
  assert.equal(await hint(page), "今日休市（行情停留在 2026-09-30）");
  const saved = JSON.stringify(await savedState(page));
  assert.ok(!saved.includes("2026-09-30"), "the verdict is not saved");

  // Quiet over the weekend until Monday 09:35; then the market is open again and the pass runs.
  await answerMarket(page, "2026-10-05");
  const toMonday = chinaTime("2026-10-05T09:35") - chinaTime("2026-10-02T09:50");
  await page.clock.runFor(toMonday - 1000);
  assert.equal((await calls(page)).length, 3);
  await page.clock.runFor(2000);
  await scanDone(page);
  assert.deepEqual((await calls(page)).slice(3), ["m:600519", ...FOUR.map(() => "detect_track")]);
  assert.equal(await hint(page), "交易时段：每 60 秒");
  await context.close();
});

test("normal day: asked once from 09:35, the passes run before and after", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T09:33"),
    storage: { watchlist: FOUR.slice(0, 2) },
  });
  // One stock suspended since November: the other's data of today keeps the market open.
  await answerMarket(page, { 600519: "2026-11-20", "000001": "2026-12-16" });
  await startMonitoring(page);
  await armed(page);
  const pass = ["detect_track", "detect_track"];
  assert.deepEqual(await calls(page), pass, "before 09:35 the pass runs unasked");

  for (const passes of [4, 6, 8]) {
    // 09:34 unasked; 09:35 the check, then the pass; 09:36 already asked today
    await page.clock.runFor(MIN);
    await armed(page);
    assert.equal(await detectCount(page), passes);
  }
  assert.deepEqual(await calls(page), [...pass, ...pass, "m:600519", "m:000001", ...pass, ...pass]);
  assert.equal(await hint(page), "交易时段：每 60 秒");
  await context.close();
});

test("failed check: an error or an empty answer lets the passes run", async () => {
  for (const minute of ["error", ""]) {
    const { page, context } = await openPage(browser, server.url, {
      clock: chinaTime("2026-10-02T10:00"),
      storage: { watchlist: FOUR.slice(0, 2) },
    });
    await answerMarket(page, minute);
    await startMonitoring(page);
    await armed(page);
    await page.clock.runFor(MIN);
    await armed(page);
    // Asked once that day: the second pass goes straight to the scan.
    assert.deepEqual(
      await calls(page),
      ["m:600519", "m:000001", "detect_track", "detect_track", "detect_track", "detect_track"],
      minute,
    );
    assert.equal(await hint(page), "交易时段：每 60 秒", minute);
    await context.close();
  }
});

test("fixed frequency: never asks, scans on a holiday too", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-10-02T10:00"),
    storage: { watchlist: FOUR.slice(0, 1), settings: { monitorMode: "always" } },
  });
  await answerMarket(page, "2026-09-30");
  await startMonitoring(page);
  await armed(page);
  await page.clock.runFor(MIN);
  await armed(page);
  assert.deepEqual(await calls(page), ["detect_track", "detect_track"]);
  assert.equal(await hint(page), "固定频率扫描：每 60 秒");
  await context.close();
});
