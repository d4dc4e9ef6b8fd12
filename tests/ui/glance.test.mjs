// What makes the page read at a glance: price alerts per stock (set in their dialog, checked on
// every scan from the scan's own prices), the kind tags and the neutral badge in the tables,
// the daily and minute charts of the detail view, the auto-pick count and the monitor's hints.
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
  savedState,
  tableRows,
  showTab,
  until,
  scanDone,
  screenshot,
  statusLine,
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

const PINGAN = { code: "000001", name: "平安银行" };
const CATL = { code: "300750", name: "宁德时代" };
const ST = { code: "600666", name: "*ST奥瑞" };

// A calm detect_track answer that also carries the quote the scan asks for.
function quoted(stock, price, prevClose, date = "10:31") {
  const answer = calm(stock.code, stock.name, { date });
  answer.value.quote = { prev_close: prevClose, price };
  return answer;
}

// Scripted prices: each scan pass answers the next entry of data.steps[code].
async function scriptPrices(page, steps) {
  await setRules(
    page,
    {
      detect_track:
        "const list = data.steps[args.code]; const i = (data.seen[args.code] = (data.seen[args.code] ?? -1) + 1);" +
        "return list ? list[Math.min(i, list.length - 1)] : {error: '未知代码'};",
    },
    { steps, seen: {} },
  );
}

async function scan(page) {
  await showTab(page, "monitor");
  await page.evaluate(() => (document.getElementById("scanStatus").dataset.state = ""));
  await page.click("#scanNowBtn");
  await scanDone(page);
}

async function addRule(page, kind, value) {
  await page.selectOption("#priceAlertKind", kind);
  if (value !== undefined) {
    await page.fill("#priceAlertValue", String(value));
  }
  await page.click("#priceAlertAddBtn");
}

async function openRules(page, code) {
  await showTab(page, "setup", "stocks");
  await page.click(`#watchlistBody tr[data-code="${code}"] button[data-action="price"]`);
  await until(page, () => document.getElementById("priceAlertDialog").open);
}

function ruleTexts(page) {
  return page.$$eval("#priceAlertList .price-rule-text", (ns) => ns.map((n) => n.textContent));
}

test("price alerts: set in the dialog, once per crossing, by board and ST, saved with the watchlist", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [PINGAN, CATL, ST], alertHistory: [] },
  });
  await openRules(page, PINGAN.code);
  assert.equal(await page.textContent("#priceAlertLimit"), "涨跌停限制 10%");
  await addRule(page, "price_above", 12);
  await addRule(page, "change_below", -3);
  await addRule(page, "limit_up");
  await addRule(page, "price_above", 12); // twice: refused
  assert.equal(await page.textContent("#priceAlertMsg"), "该提醒已存在");
  await addRule(page, "price_below", -1);
  assert.equal(await page.textContent("#priceAlertMsg"), "请输入大于 0 的价格");
  assert.deepEqual(await ruleTexts(page), ["价格 ≥ 12.00", "涨跌幅 ≤ -3%", "触及涨停"]);
  await page.click("#priceAlertCloseBtn");
  for (const [stock, limit] of [
    [CATL, "20%"],
    [ST, "5%"],
  ]) {
    await openRules(page, stock.code);
    assert.equal(await page.textContent("#priceAlertLimit"), "涨跌停限制 " + limit);
    await addRule(page, "limit_up");
    await addRule(page, "limit_down");
    await page.click("#priceAlertCloseBtn");
  }
  const rowButtons = await page.$$eval("#watchlistBody button[data-action='price']", (ns) =>
    ns.map((n) => n.textContent),
  );
  assert.deepEqual(rowButtons, ["提醒 3", "提醒 2", "提醒 2"]);

  // Previous closes: 平安银行 11.00 (limits 12.10 / 9.90), 宁德时代 250 (300 / 200), *ST奥瑞
  // 3.33 (3.50 / 3.16).
  await scriptPrices(page, {
    [PINGAN.code]: [
      quoted(PINGAN, 11.5, 11),
      quoted(PINGAN, 12.1, 11), // ≥ 12 and the 10 % limit: two alerts
      quoted(PINGAN, 12.1, 11), // sealed at the limit: the same crossings
      quoted(PINGAN, 10.6, 11), // -3.64 %
      quoted(PINGAN, 12.05, 11), // back above 12: a new crossing
    ],
    [CATL.code]: [
      quoted(CATL, 275, 250), // +10 %: no limit on ChiNext yet
      quoted(CATL, 300, 250),
      quoted(CATL, 300, 250),
      quoted(CATL, 260, 250),
      quoted(CATL, 200, 250),
    ],
    [ST.code]: [quoted(ST, 3.4, 3.33), quoted(ST, 3.5, 3.33), quoted(ST, 3.5, 3.33), quoted(ST, 3.16, 3.33)],
  });
  const history = [];
  for (let pass = 0; pass < 5; pass++) {
    await scan(page);
    history.push(await page.$$eval("#historyBody tr:not(.empty-row)", (rows) => rows.length));
  }
  // New rows per pass: the first is below every rule; the third and the held ST limit repeat.
  assert.deepEqual(
    history.map((n, i) => n - (i === 0 ? 0 : history[i - 1])),
    [0, 4, 0, 2, 2],
  );
  const rows = await tableRows(page, "historyBody");
  // Newest first: [detect time, name, code, minute, badge and tags, score, ratio, reasons].
  const seen = rows.map((r) => [r[2], r[4], r[7]]).reverse();
  assert.deepEqual(seen, [
    ["000001", "价格提醒 ↑涨价格", "价格 ≥ 12.00：现价 12.10"],
    ["000001", "价格提醒 ↑涨价格", "触及涨停：涨停价 12.10（10% 限制）"],
    ["300750", "价格提醒 ↑涨价格", "触及涨停：涨停价 300.00（20% 限制）"],
    ["600666", "价格提醒 ↑涨价格", "触及涨停：涨停价 3.50（5% 限制）"],
    ["000001", "价格提醒 ↓跌价格", "涨跌幅 ≤ -3%：涨跌幅 -3.64%，现价 10.60"],
    ["600666", "价格提醒 ↓跌价格", "触及跌停：跌停价 3.16（5% 限制）"],
    ["000001", "价格提醒 ↑涨价格", "价格 ≥ 12.00：现价 12.05"],
    ["300750", "价格提醒 ↓跌价格", "触及跌停：跌停价 200.00（20% 限制）"],
  ]);
  const fake = await fakeState(page);
  assert.equal(fake.notifications.length, 8);
  assert.deepEqual(fake.notifications[0], {
    title: "价格提醒: 平安银行(000001)",
    body: "价格 ≥ 12.00：现价 12.10",
  });
  assert.equal(fake.tones.length, 8);
  // Every scan asked for the quote; no other request was made for the prices.
  const calls = fake.calls.filter((c) => c.cmd === "detect_track");
  assert.ok(calls.every((c) => c.args.quote === true));
  assert.ok(!fake.calls.some((c) => ["minute_bars", "daily_bars"].includes(c.cmd)));

  // Saved with the watchlist; back after a restart, crossing memory included.
  const saved = await savedState(page);
  assert.deepEqual(saved.watchlist[0].priceAlerts, [
    { kind: "price_above", value: 12 },
    { kind: "change_below", value: -3 },
    { kind: "limit_up" },
  ]);
  assert.deepEqual(saved.watchlist[0].priceMemory.beyond, ["price_above:12"]);
  assert.deepEqual(saved.alertHistory[0].kinds, ["price"]);
  await page.reload();
  await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
  await openRules(page, PINGAN.code);
  assert.deepEqual(await ruleTexts(page), ["价格 ≥ 12.00", "涨跌幅 ≤ -3%", "触及涨停"]);
  await page.click("#priceAlertList button[data-index='1']");
  assert.deepEqual(await ruleTexts(page), ["价格 ≥ 12.00", "触及涨停"]);
  assert.deepEqual((await savedState(page)).watchlist[0].priceAlerts.length, 2);
  await page.click("#priceAlertCloseBtn");
  await scriptPrices(page, { [PINGAN.code]: [quoted(PINGAN, 12.06, 11)], [CATL.code]: [quoted(CATL, 250, 250)], [ST.code]: [quoted(ST, 3.3, 3.33)] });
  await scan(page);
  assert.equal((await tableRows(page, "historyBody")).length, 8, "still above 12 after the restart");
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("price alerts: state saved before them loads; no quote or no rules raises nothing", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: {
      watchlist: [
        { code: "000001", name: "平安银行", lastAlertKey: "", alertMemory: { day: "", alerts: [] } },
        { ...CATL, priceAlerts: [{ kind: "price_above", value: "x" }, { kind: "limit_up" }], priceMemory: 5 },
      ],
      alertHistory: [],
    },
  });
  const saved0 = await page.evaluate(async () =>
    [...(await import("./saved_state.js")).state.watchlist.values()].map((i) => [i.priceAlerts, i.priceMemory]),
  );
  assert.deepEqual(saved0, [
    [[], { day: "", beyond: [] }],
    [[{ kind: "limit_up" }], { day: "", beyond: [] }],
  ]);
  // An answer without `quote` (an older native half): nothing is checked, nothing breaks.
  await scriptPrices(page, { [PINGAN.code]: [calm(PINGAN.code, PINGAN.name)], [CATL.code]: [calm(CATL.code, CATL.name)] });
  await scan(page);
  assert.deepEqual(await tableRows(page, "historyBody"), [["暂无预警历史"]]);
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("tables: kind tags beside the level badge; 未触发 for a row without a level", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: {
      watchlist: [PINGAN, CATL, ST],
      alertHistory: [
        // Saved before `kinds`: the tags come from the reason text.
        {
          detectTime: "2026/12/15 10:00:00",
          name: "旧记录",
          code: "600519",
          alertTime: "10:00",
          score: 50,
          volRatio: 2,
          level: "L2",
          levelLabel: "明显放量",
          direction: "UP",
          reasons: "明显放量：10:00 成交量是平时的 3 倍, 09:50→10:00 急拉 2.1%",
        },
      ],
    },
  });
  await setRules(
    page,
    { detect_track: "return data[args.code];", analyze_stock: "return {error: 'x'};" },
    {
      [PINGAN.code]: calm(PINGAN.code, PINGAN.name),
      // A drop from the high graded by its volume: the tag says what set it off.
      [CATL.code]: triggered(CATL.code, CATL.name, {
        level: "L1",
        direction: "UP",
        kinds: ["drop_from_high"],
        reasons: ["从最高点回落 3.2%，追高风险大"],
      }),
      [ST.code]: triggered(ST.code, ST.name, { level: "L3", direction: "DOWN", kinds: ["volume", "fast_down", "accel_down"] }),
    },
  );
  await scan(page);
  const badges = await page.$$eval("#latestBody tr", (rows) =>
    rows.map((r) => {
      const badge = r.querySelector(".badge");
      return {
        name: r.cells[0].textContent,
        badge: badge.textContent,
        classes: [...badge.classList].filter((c) => c !== "badge").sort(),
        tags: [...r.querySelectorAll(".kind-tag")].map((t) => t.textContent),
      };
    }),
  );
  const byName = Object.fromEntries(badges.map((b) => [b.name, b]));
  assert.deepEqual(byName["平安银行"], { name: "平安银行", badge: "未触发", classes: ["badge-neutral"], tags: [] });
  assert.deepEqual(byName["宁德时代"], {
    name: "宁德时代",
    badge: "温和放量 ↑涨",
    classes: ["dir-up", "level-l1"],
    tags: ["回落"],
  });
  assert.deepEqual(byName["*ST奥瑞"].tags, ["量", "急跌", "加速"]);
  assert.ok(!badges.some((b) => b.badge.includes("Vornitel")), "the product's name is never a badge");
  const history = await page.$$eval("#historyBody tr", (rows) =>
    rows.map((r) => [r.cells[1].textContent, [...r.querySelectorAll(".kind-tag")].map((t) => t.textContent)]),
  );
  assert.deepEqual(history, [
    ["*ST奥瑞", ["量", "急跌", "加速"]],
    ["宁德时代", ["回落"]],
    ["旧记录", ["量", "拉升"]],
  ]);
  await showTab(page, "monitor", "latest");
  await screenshot(page, "glance-tags.png");
  await context.close();
});

test("auto-pick reports what it added and what was watched already", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [PINGAN], alertHistory: [] },
  });
  await setRules(page, {
    auto_pick:
      "return {value: [{code: '000001', name: '平安银行', score: 70, vol_ratio: 2, reasons: [], latest_date: '2026-12-15'}," +
      " {code: '600519', name: '贵州茅台', score: 65, vol_ratio: 2, reasons: [], latest_date: '2026-12-15'}]};",
  });
  await showTab(page, "setup");
  await page.click("#autoPickBtn");
  await until(page, () => document.getElementById("status").textContent.startsWith("自动选股完成"));
  assert.deepEqual(await statusLine(page), { text: "自动选股完成，已加入 1 只，1 只已在监控中", type: "ok" });
  await page.click("#autoPickBtn");
  await until(page, () => document.getElementById("status").textContent.includes("2 只已在监控中"));
  assert.equal((await statusLine(page)).text, "自动选股完成，已加入 0 只，2 只已在监控中");
  await context.close();
});

test("hints: the restored mode's hint at start; a closed market said in the header", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { settings: { monitorMode: "always", monitorSec: "30" }, watchlist: [PINGAN] },
    clock: chinaTime("2026-12-16T20:00"),
  });
  assert.equal(await page.textContent("#monitorHint"), "固定频率扫描：每 30 秒");
  assert.equal(await page.textContent("#engineStatusText"), "实时引擎运行中");
  await page.selectOption("#monitorMode", "smart");
  assert.equal(await page.textContent("#monitorHint"), "智能扫描：交易时段正常频率，非交易时段自动降频");
  await setRules(page, { detect_track: "return data;" }, calm(PINGAN.code, PINGAN.name));
  await page.click("#toggleMonitorBtn");
  await page.clock.runFor(0);
  await scanDone(page);
  await until(page, () => document.getElementById("monitorHint").dataset.market === "closed");
  assert.equal(await page.textContent("#monitorHint"), "非交易时段，9:30 自动恢复扫描");
  assert.equal(await page.textContent("#engineStatusText"), "非交易时段");
  const look = await page.$eval("#monitorHint", (n) => getComputedStyle(n).fontWeight);
  assert.equal(look, "600", "the closed-market hint stands out");
  await page.click("#toggleMonitorBtn");
  assert.equal(await page.textContent("#engineStatusText"), "实时引擎运行中");
  assert.equal(await page.textContent("#monitorHint"), "智能扫描：交易时段正常频率，非交易时段自动降频");
  await page.reload();
  await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
  assert.equal(await page.$eval("#monitorMode", (n) => n.value), "smart");
  await context.close();
});

// ---- the detail view's charts ----

// 260 weekdays of bars from 2025-12-01, climbing from about 50 to about 150, so that a price
// scale fitted to the whole year (or running to 0) would show in the last six months.
function risingBars() {
  const bars = [];
  const day = new Date(Date.UTC(2025, 11, 1));
  while (bars.length < 260) {
    if (day.getUTCDay() !== 0 && day.getUTCDay() !== 6) {
      const base = 50 + bars.length * 0.4;
      const open = base + (bars.length % 3) - 1;
      const close = base + (bars.length % 5) - 2;
      bars.push({
        date: day.toISOString().slice(0, 10),
        open,
        close,
        high: Math.max(open, close) + 1,
        low: Math.min(open, close) - 1,
        volume: 10000 + (bars.length % 7) * 500,
      });
    }
    day.setUTCDate(day.getUTCDate() + 1);
  }
  return bars;
}

const RISING = risingBars();

// Signals on every fourth day: one in five at L1-L3 (hits and misses), the rest at NONE.
function signals() {
  const levels = ["NONE", "NONE", "L1", "NONE", "L3", "NONE", "L2", "NONE", "NONE", "NONE"];
  return RISING.filter((_, i) => i % 4 === 0).map((bar, k) => ({
    date: bar.date,
    score: 50,
    vol_ratio: 2,
    level: levels[k % levels.length],
    level_label: "",
    hit: k % 3 === 0,
    reasons: [],
  }));
}

function minutes(count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const m = 9 * 60 + 30 + i;
    const time = String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0");
    out.push({ time, price: 10 + (i % 5) * 0.02, volume: 1000 + i, amount: 1e4 });
  }
  return out;
}

async function detailMarket(page) {
  await setRules(
    page,
    {
      detect_track: "return data.detect;",
      daily_bars: "return {value: data.bars};",
      minute_bars:
        "const d = new Date(); const p = (n) => String(n).padStart(2, '0');" +
        "return {value: {date: d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate())," +
        " bars: data.minutes.slice(0, data.count)}};",
      analyze_stock:
        "return {value: {stock: {code: args.code, name: args.name}, latest: {triggered: false, date: '', score: 0," +
        " vol_ratio: 0, level: 'NONE', level_label: '', direction: null, change_pct: null, price_change: null," +
        " drop_from_high: null, reasons: []}, summary: {total_signals: data.signals.length, hit_signals: 1," +
        " hit_rate: 1}, recent: data.signals}};",
    },
    {
      detect: calm(PINGAN.code, PINGAN.name),
      bars: RISING,
      signals: signals(),
      minutes: minutes(60),
      count: 40,
    },
  );
}

async function openDetail(page, body, code) {
  await page.click(`#${body} button.stock-link[data-code="${code}"]`);
  await until(
    page,
    () =>
      ["dailyChart", "minuteChart"].every((id) => document.getElementById(id).dataset.state === "ready") &&
      document.querySelector("#dailyChart .chart-canvas").dataset.markers !== undefined &&
      document.querySelector("#dailyChart .chart-canvas").dataset.priceLow !== undefined,
  );
  return page.evaluate(() => ({
    daily: { ...document.querySelector("#dailyChart .chart-canvas").dataset },
    minute: { ...document.querySelector("#minuteChart .chart-canvas").dataset },
    others: [...document.querySelectorAll("#detailOtherSignals li")].map((li) => li.textContent),
  }));
}

test("detail charts: six months in view, volume below on its own scale, prices fitted, alert-level markers", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [PINGAN], alertHistory: [] },
  });
  await detailMarket(page);
  const today = await page.evaluate(async () => (await import("./values.js")).localDate(new Date()));
  const stamp = today.replaceAll("-", "/");
  const row = (alertTime, level, direction) => ({
    detectTime: stamp + " " + alertTime + ":05",
    name: PINGAN.name,
    code: PINGAN.code,
    alertTime,
    score: 60,
    volRatio: 3,
    level,
    levelLabel: "明显放量",
    direction,
    reasons: "r",
  });
  await page.evaluate(async (rows) => {
    const { state } = await import("./saved_state.js");
    state.alertHistory = rows;
    (await import("./rendering.js")).renderAlertHistory(rows);
  }, [row("09:45", "L2", "UP"), row("09:50", "L3", "DOWN"), { ...row("09:55", "PRICE", "DOWN"), levelLabel: "价格提醒" }]);
  await showTab(page, "monitor", "history");
  const view = await openDetail(page, "historyBody", PINGAN.code);

  // About the last six months in view: 125 bars back from the newest.
  const last = RISING[RISING.length - 1].date;
  assert.equal(view.daily.visibleTo, last);
  assert.equal(view.daily.visibleFrom, RISING[RISING.length - 125].date);
  assert.equal(view.daily.volumePane, "1", "the volume has its own pane below the candles");
  const shown = RISING.slice(-125);
  const low = Math.min(...shown.map((b) => b.low));
  const high = Math.max(...shown.map((b) => b.high));
  const span = high - low;
  const [scaleLow, scaleHigh] = [Number(view.daily.priceLow), Number(view.daily.priceHigh)];
  assert.ok(scaleLow > low - 0.2 * span && scaleLow <= low, `price scale low ${scaleLow} for ${low}`);
  assert.ok(scaleHigh < high + 0.2 * span && scaleHigh >= high, `price scale high ${scaleHigh} for ${high}`);

  // Markers only for the signals at an alert level, hits and misses told apart; the rest listed.
  const all = signals();
  const marked = all.filter((s) => s.level !== "NONE");
  assert.equal(view.daily.markers, String(marked.length));
  assert.deepEqual(
    view.daily.marked.split(" "),
    marked.map((s) => (s.hit ? "hit-" : "miss-") + s.date),
  );
  assert.ok(marked.some((s) => s.hit) && marked.some((s) => !s.hit));
  assert.equal(view.others.length, all.length - marked.length);
  assert.equal(view.others[0], all[0].date + (all[0].hit ? "命中" : "未命中"));

  // The minute chart's alerts point their way and carry their level.
  assert.equal(
    view.minute.markerShapes,
    "arrowUp@belowBar:L2 arrowDown@aboveBar:L3 arrowDown@aboveBar:价格",
  );

  // No native tooltip that could outlive its element; the page's own is not drawn over the dialog.
  const tips = await page.evaluate(() => {
    const link = document.querySelector("#historyBody button.stock-link");
    return {
      titled: document.querySelectorAll(".table-wrap [title], tbody [title]").length,
      tip: link.dataset.tip,
      overDialog: getComputedStyle(link, "::after").content,
    };
  });
  assert.deepEqual(tips, { titled: 0, tip: "查看走势详情", overDialog: "none" });
  await screenshot(page, "glance-detail.png");
  await page.keyboard.press("Escape");
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("detail charts: the minute chart follows new minutes while the view is open", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [PINGAN], alertHistory: [] },
    clock: chinaTime("2026-12-16T10:15"),
  });
  await detailMarket(page);
  await showTab(page, "setup", "stocks");
  await page.click(`#watchlistBody button.stock-link[data-code="${PINGAN.code}"]`);
  await until(page, () => document.querySelector("#minuteChart .chart-canvas").dataset.price === "40");
  await setRules(
    page,
    {
      minute_bars:
        "return {value: {date: '2026-12-16', bars: data.minutes}};",
    },
    { minutes: minutes(46) },
  );
  await page.clock.runFor(20000);
  await until(page, () => document.querySelector("#minuteChart .chart-canvas").dataset.price === "46");
  // Closed: no more asking.
  await page.keyboard.press("Escape");
  const asked = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "minute_bars").length);
  await page.clock.runFor(60000);
  assert.equal(
    await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "minute_bars").length),
    asked,
  );
  assert.deepEqual(page.errors, []);
  await context.close();
});
