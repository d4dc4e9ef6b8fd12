// The stock detail view (opened from each table, both charts with their series and markers,
// loading and failure states, keyboard and Esc, the window sizes it must fit) and the daily
// analysis behind it and the tables (asked once per stock and day, one request at a time,
// never holding up a scan).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  calm,
  triggered,
  fakeState,
  tableRows,
  showTab,
  settleNext,
  pendingCount,
  until,
  scanDone,
  screenshot,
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

const MOUTAI = { code: "600519", name: "贵州茅台" };
const PINGAN = { code: "000001", name: "平安银行" };

// 260 weekdays of bars from 2025-12-01 on, a slow saw-tooth so both colours appear.
function dailyBars(count = 260) {
  const bars = [];
  const day = new Date(Date.UTC(2025, 11, 1));
  for (let i = 0; bars.length < count; i++) {
    if (day.getUTCDay() !== 0 && day.getUTCDay() !== 6) {
      const open = 100 + (i % 17) - (i % 5);
      const close = open + ((i % 3) - 1) * 1.5;
      bars.push({
        date: day.toISOString().slice(0, 10),
        open,
        close,
        high: Math.max(open, close) + 1,
        low: Math.min(open, close) - 1,
        volume: 10000 + (i % 11) * 900,
      });
    }
    day.setUTCDate(day.getUTCDate() + 1);
  }
  return bars;
}

const BARS = dailyBars();

// Three signals on drawn days (two hits, one miss) and one on a day the chart does not have.
function analysis(code, name, { triggeredNow = true, total = 3, hits = 2 } = {}) {
  const last = BARS[BARS.length - 1].date;
  return {
    stock: { code, name },
    latest: triggeredNow
      ? {
          triggered: true,
          date: last,
          score: 72.5,
          vol_ratio: 2.4,
          level: "L2",
          level_label: "明显放量",
          direction: null,
          change_pct: null,
          price_change: null,
          drop_from_high: null,
          reasons: ["近5日缩量蓄势", "量能温和放大"],
        }
      : {
          triggered: false,
          date: last,
          score: 0,
          vol_ratio: 0,
          level: "NONE",
          level_label: "",
          direction: null,
          change_pct: null,
          price_change: null,
          drop_from_high: null,
          reasons: [],
        },
    summary: {
      total_signals: total,
      hit_signals: hits,
      hit_rate: total ? (hits * 100) / total : 0,
    },
    recent: [
      {
        date: last,
        score: 72.5,
        vol_ratio: 2.4,
        level: "L2",
        level_label: "明显放量",
        hit: false,
        reasons: [],
      },
      {
        date: BARS[200].date,
        score: 60,
        vol_ratio: 3.1,
        level: "L3",
        level_label: "爆量",
        hit: true,
        reasons: [],
      },
      {
        date: BARS[120].date,
        score: 50,
        vol_ratio: 1.6,
        level: "L1",
        level_label: "温和放量",
        hit: true,
        reasons: [],
      },
      {
        date: "2020-01-02",
        score: 50,
        vol_ratio: 1.6,
        level: "L1",
        level_label: "温和放量",
        hit: true,
        reasons: [],
      },
    ],
  };
}

// 40 minutes from 09:30, with 10:05 missing (no trades) so that an alert there snaps to 10:04.
function minuteBars() {
  const bars = [];
  for (let i = 0; i < 41; i++) {
    const m = 9 * 60 + 30 + i;
    const time =
      String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0");
    if (time !== "10:05") {
      bars.push({ time, price: 10 + (i % 7) * 0.05, volume: 1000 + i * 10, amount: 1e6 + i });
    }
  }
  return bars;
}

const MINUTES = minuteBars();

// The page's local date (the browser context runs on China time) and a history row of that day
// in the page's own detect-time format.
async function todayInPage(page) {
  return page.evaluate(async () => (await import("./values.js")).localDate(new Date()));
}

async function installMarket(page, { daily, minute, analyze } = {}) {
  await setRules(
    page,
    {
      detect_track: "return data.detect[args.code] || {error: '未知代码'};",
      daily_bars: daily || "return {value: data.bars};",
      minute_bars:
        minute ||
        "const d = new Date(); const p = (n) => String(n).padStart(2, '0');" +
          "return {value: {date: d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate())," +
          " bars: data.minutes}};",
      analyze_stock: analyze || "return {value: data.analysis[args.code]};",
    },
    {
      bars: BARS,
      minutes: MINUTES,
      detect: {
        [MOUTAI.code]: calm(MOUTAI.code, MOUTAI.name),
        [PINGAN.code]: calm(PINGAN.code, PINGAN.name),
      },
      analysis: {
        [MOUTAI.code]: analysis(MOUTAI.code, MOUTAI.name),
        [PINGAN.code]: analysis(PINGAN.code, PINGAN.name, {
          triggeredNow: false,
          total: 1,
          hits: 0,
        }),
      },
    },
  );
}

function historyRow(detectTime, alertTime, level) {
  return {
    detectTime,
    name: MOUTAI.name,
    code: MOUTAI.code,
    alertTime,
    score: 60,
    volRatio: 3,
    level,
    levelLabel: "明显放量",
    direction: "UP",
    reasons: "明显放量",
  };
}

// What the view shows: open or not, each panel's state and counts, the summary text.
function viewState(page) {
  return page.evaluate(() => {
    const panel = (id) => {
      const host = document.getElementById(id);
      const canvas = host.querySelector(".chart-canvas");
      return {
        state: host.dataset.state,
        message: host.querySelector(".chart-overlay").textContent,
        drawn: canvas.querySelectorAll("canvas").length > 0,
        ...canvas.dataset,
      };
    };
    return {
      open: document.getElementById("detailView").open,
      title: document.getElementById("detailTitle").textContent,
      daily: panel("dailyChart"),
      minute: panel("minuteChart"),
      summary: document.getElementById("detailSummary").textContent,
      summaryState: document.getElementById("detailSummary").dataset.state,
    };
  });
}

function chartsReady(page) {
  return until(
    page,
    () =>
      ["dailyChart", "minuteChart"].every((id) => {
        const s = document.getElementById(id).dataset.state;
        return s && s !== "loading";
      }) &&
      document.getElementById("detailSummary").dataset.state !== "loading" &&
      (document.getElementById("dailyChart").dataset.state !== "ready" ||
        document.querySelector("#dailyChart .chart-canvas").dataset.markers !== undefined),
  );
}

function callsOf(page, cmd) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c), cmd);
}

test("opens from each table; charts drawn with their series and markers; Esc closes", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [MOUTAI], alertHistory: [] },
  });
  await installMarket(page);
  const today = await todayInPage(page);
  // Two alerts today (10:05, snapped to the traded 10:04, and 09:41) and one of an earlier day,
  // which the minute chart must not show.
  await page.evaluate(
    async (rows) => {
      const { state } = await import("./saved_state.js");
      state.alertHistory = rows;
      (await import("./rendering.js")).renderAlertHistory(rows);
    },
    [
      historyRow(today.replaceAll("-", "/") + " 10:05:12", "10:05", "L2"),
      historyRow(today.replaceAll("-", "/") + " 09:41:03", "09:41", "L3"),
      historyRow("2020/1/2 10:20:00", "10:20", "L1"),
    ],
  );
  assert.ok(
    !page.requests.some((u) => u.endsWith("/lightweight-charts.js")),
    "the chart library is not loaded at start",
  );

  const expected = {
    daily: {
      state: "ready",
      drawn: true,
      candles: "260",
      volume: "260",
      ma5: "256",
      ma10: "251",
      ma20: "241",
      markers: "3",
      hits: "2",
    },
    minute: { state: "ready", drawn: true, price: "40", average: "40", volume: "40", markers: "2" },
  };
  const openers = [
    { table: "watchlist", go: () => showTab(page, "setup", "stocks"), body: "watchlistBody" },
    { table: "latest alerts", go: () => showTab(page, "monitor", "latest"), body: "latestBody" },
    { table: "alert history", go: () => showTab(page, "monitor", "history"), body: "historyBody" },
  ];
  for (const opener of openers) {
    await opener.go();
    if (opener.table === "latest alerts") {
      await page.click("#scanNowBtn");
      await scanDone(page);
    }
    await page.click(`#${opener.body} button.stock-link[data-code="600519"]`);
    await chartsReady(page);
    const view = await viewState(page);
    assert.equal(view.open, true, opener.table);
    assert.equal(view.title, "贵州茅台 (600519)", opener.table);
    for (const panel of ["daily", "minute"]) {
      for (const [key, value] of Object.entries(expected[panel])) {
        assert.equal(view[panel][key], value, `${opener.table}: ${panel} ${key}`);
      }
    }
    assert.match(view.summary, /明显放量 L2/);
    assert.match(view.summary, /命中率66\.67%/);
    if (opener.table === "watchlist") {
      await screenshot(page, "detail-view-1200x820.png");
    }
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.getElementById("detailView").open), false);
    // The dialog's close event, which removes the charts, follows as a task of its own.
    await until(page, () => document.querySelector("#detailView canvas") === null);
  }

  const analyze = await callsOf(page, "analyze_stock");
  assert.equal(analyze.length, 1, "the view and the tables share one analysis a day");
  assert.deepEqual(analyze[0].args, {
    code: "600519",
    name: "贵州茅台",
    preset: "balanced",
    top: 260,
  });
  assert.deepEqual((await callsOf(page, "daily_bars"))[0].args, { code: "600519", count: 260 });
  assert.deepEqual((await callsOf(page, "minute_bars"))[0].args, { code: "600519" });
  assert.equal(
    page.requests.filter((u) => u.endsWith("/lightweight-charts.js")).length,
    1,
    "the chart library is loaded once, from the page's own origin",
  );
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("keyboard: a stock name is reached and opened with the keyboard; focus comes back", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [MOUTAI] },
  });
  await installMarket(page);
  await showTab(page, "setup", "stocks");
  await page.focus("#watchlistBody button.stock-link");
  await page.keyboard.press("Enter");
  await chartsReady(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), "detailCloseBtn");
  await page.keyboard.press("Enter"); // the close button
  assert.equal(await page.evaluate(() => document.getElementById("detailView").open), false);
  assert.equal(
    await page.evaluate(() => document.activeElement.classList.contains("stock-link")),
    true,
  );
  await context.close();
});

test("loading and failure states: spinner, then the error text, never an empty chart", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [MOUTAI] },
  });
  await installMarket(page, {
    daily: "return {defer: true};",
    minute: "return {error: '请求腾讯分时失败: connection refused'};",
    analyze: "return {error: '请求腾讯日K失败: timeout'};",
  });
  await showTab(page, "setup", "stocks");
  await page.click("#watchlistBody button.stock-link");
  await until(page, () => document.getElementById("minuteChart").dataset.state === "error");
  let view = await viewState(page);
  assert.equal(view.daily.state, "loading");
  assert.equal(await page.locator("#dailyChart .spinner").count(), 1);
  assert.equal(view.minute.message, "分时加载失败: 请求腾讯分时失败: connection refused");
  assert.equal(view.minute.drawn, false);

  assert.equal(await pendingCount(page), 1);
  await settleNext(page, { error: "未获取到股票日K数据: 600519" });
  await chartsReady(page);
  view = await viewState(page);
  assert.equal(view.daily.state, "error");
  assert.equal(view.daily.message, "日K加载失败: 未获取到股票日K数据: 600519");
  assert.equal(view.daily.drawn, false);
  assert.equal(view.summaryState, "error");
  assert.equal(view.summary, "分析失败: 请求腾讯日K失败: timeout");

  // No minutes yet today: a message, not an empty chart.
  await page.keyboard.press("Escape");
  await installMarket(page, { minute: "return {value: {date: '', bars: []}};" });
  await page.click("#watchlistBody button.stock-link");
  await chartsReady(page);
  view = await viewState(page);
  assert.equal(view.minute.state, "empty");
  assert.equal(view.minute.message, "暂无分时数据");
  assert.equal(view.daily.state, "ready", "the failed analysis is asked again when the view opens");
  assert.equal(view.daily.markers, "3");
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("fits 960x700 and 1200x820 without sideways scrolling", async () => {
  for (const viewport of [
    { width: 960, height: 700 },
    { width: 1200, height: 820 },
  ]) {
    const { page, context } = await openPage(browser, server.url, {
      viewport,
      storage: { watchlist: [MOUTAI] },
    });
    await installMarket(page);
    await showTab(page, "setup", "stocks");
    await page.click("#watchlistBody button.stock-link");
    await chartsReady(page);
    const box = await page.evaluate(() => {
      const d = document.getElementById("detailView");
      const r = d.getBoundingClientRect();
      return {
        left: r.left,
        top: r.top,
        right: r.right,
        bottom: r.bottom,
        sideways: d.scrollWidth > d.clientWidth,
        downwards: d.scrollHeight > d.clientHeight,
        pageSideways: document.documentElement.scrollWidth > window.innerWidth,
      };
    });
    const tag = `${viewport.width}x${viewport.height}`;
    assert.ok(box.left >= 0 && box.top >= 0, tag);
    assert.ok(box.right <= viewport.width && box.bottom <= viewport.height, tag);
    assert.equal(box.sideways, false, tag);
    assert.equal(box.downwards, false, tag + ": both charts are in view without scrolling");
    assert.equal(box.pageSideways, false, tag);
    await screenshot(page, `detail-view-${tag}.png`);
    await context.close();
  }
});

test("daily analysis in the tables: once per stock and day, one at a time, scans never wait", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:40"),
    storage: { watchlist: [MOUTAI, PINGAN] },
  });
  await installMarket(page, { analyze: "return {defer: true};" });
  await page.click("#scanNowBtn");
  await scanDone(page);
  // The pass is over while the first analysis is still out, and only one is out.
  assert.equal(await pendingCount(page), 1);
  let rows = await tableRows(page, "latestBody");
  assert.deepEqual(
    rows.map((r) => r[4]),
    ["-", "-"],
    "before the analysis arrives the cells keep their dash",
  );
  assert.equal(await page.textContent("#hitRate"), "回测命中率 --");

  const data = {
    [MOUTAI.code]: analysis(MOUTAI.code, MOUTAI.name, { total: 3, hits: 2 }),
    [PINGAN.code]: analysis(PINGAN.code, PINGAN.name, { triggeredNow: false, total: 4, hits: 1 }),
  };
  const first = await settleNext(page, {
    value: { ...data[MOUTAI.code], summary: { total_signals: 3, hit_signals: 2, hit_rate: 66.67 } },
  });
  assert.deepEqual(first.args, { code: "600519", name: "贵州茅台", preset: "balanced", top: 260 });
  await until(page, () => window.__fake.pending.length === 1);
  const second = await settleNext(page, {
    value: { ...data[PINGAN.code], summary: { total_signals: 4, hit_signals: 1, hit_rate: 25 } },
  });
  assert.equal(second.args.code, "000001");
  await until(page, () => document.getElementById("hitRate").textContent !== "回测命中率 --");

  rows = await tableRows(page, "latestBody");
  const byName = Object.fromEntries(rows.map((r) => [r[0], r[4]]));
  assert.equal(byName["贵州茅台"], "明显放量 66.67%近5日缩量蓄势，量能温和放大");
  assert.equal(byName["平安银行"], "无信号 25%");
  const pills = await page.$$eval("#latestBody .pred-pill", (ns) => ns.map((n) => n.className));
  assert.deepEqual(pills.sort(), ["pred-pill pred-neutral", "pred-pill pred-up"]);
  assert.equal(await page.textContent("#hitRate"), "回测命中率 45.8%"); // (66.67 + 25) / 2

  // A second pass the same day asks nothing again; the next day asks once more per stock.
  await page.click("#scanNowBtn");
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "detect_track").length === 4);
  await scanDone(page);
  assert.equal((await callsOf(page, "analyze_stock")).length, 2);
  await page.clock.setSystemTime(chinaTime("2026-12-17T10:40"));
  await page.evaluate(() => {
    document.getElementById("scanStatus").dataset.state = "";
  });
  await page.click("#scanNowBtn");
  await scanDone(page);
  await until(page, () => window.__fake.pending.length === 1);
  assert.equal((await callsOf(page, "analyze_stock")).length, 3);
  assert.equal(
    await page.textContent("#hitRate"),
    "回测命中率 --",
    "yesterday's answers are not shown",
  );
  await context.close();
});

test("daily analysis failure keeps '-' and '--' and is not asked again that day", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [MOUTAI] },
  });
  await installMarket(page, { analyze: "return {error: '股票 600519 无K线数据'};" });
  for (let pass = 0; pass < 2; pass++) {
    await page.evaluate(() => {
      document.getElementById("scanStatus").dataset.state = "";
    });
    await page.click("#scanNowBtn");
    await scanDone(page);
  }
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "analyze_stock"));
  assert.equal((await callsOf(page, "analyze_stock")).length, 1);
  assert.equal((await tableRows(page, "latestBody"))[0][4], "-");
  assert.equal(await page.textContent("#hitRate"), "回测命中率 --");
  assert.deepEqual(page.errors, []);
  await context.close();
});
