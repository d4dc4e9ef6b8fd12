// The monitor loop: start/stop, the trading-hours schedule, scan passes, alerts with their
// notifications, tones and history rows, and the latest-alerts table. Time is the page clock.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  answerDetectTrack,
  triggered,
  calm,
  fakeState,
  savedState,
  tableRows,
  statusLine,
  settleNext,
  pendingCount,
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

const WEDNESDAY_10 = chinaTime("2026-12-16T10:00"); // a trading morning
const MAX_TIMER_DELAY_MS = 2147483647;

const THREE = [
  { code: "600519", name: "贵州茅台" },
  { code: "000001", name: "平安银行" },
  { code: "300750", name: "宁德时代" },
];

function detectCalls(page) {
  return page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "detect_track").length);
}

function monitorLook(page) {
  return page.evaluate(() => {
    const b = document.getElementById("toggleMonitorBtn");
    return {
      text: b.textContent,
      primary: b.classList.contains("primary"),
      ghost: b.classList.contains("ghost"),
      dotLive: document.getElementById("pulseDot").classList.contains("live"),
    };
  });
}

test("start/stop: interval validation, immediate pass, spacing, stop", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: WEDNESDAY_10,
    storage: { watchlist: [THREE[0]] },
  });
  await answerDetectTrack(page, { 600519: calm("600519", "贵州茅台") });
  await setRules(page, { minute_bars: "return {value: {date: '2026-12-16', bars: []}}" });

  for (const value of ["5", "", "9.5"]) {
    await page.fill("#monitorSec", value);
    await page.click("#toggleMonitorBtn");
    assert.deepEqual(await statusLine(page), { text: "监控间隔建议不小于10秒", type: "error" });
    assert.equal(await page.evaluate(async () => (await import("./monitor.js")).monitor.enabled), false, value);
  }
  await page.clock.runFor(60000);
  assert.equal(await detectCalls(page), 0, "a refused start arms nothing");
  assert.deepEqual(await monitorLook(page), {
    text: "开始监控",
    primary: true,
    ghost: false,
    dotLive: false,
  });

  await page.fill("#monitorSec", "15");
  await page.click("#toggleMonitorBtn");
  assert.deepEqual(await statusLine(page), { text: "监控已启动，每 15 秒扫描一次", type: "ok" });
  assert.deepEqual(await monitorLook(page), {
    text: "停止监控",
    primary: false,
    ghost: true,
    dotLive: true,
  });
  assert.equal((await savedState(page)).monitoringOn, true);
  await page.clock.runFor(0);
  // The first tick of the day also asks whether the market opened (it did), then scans.
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "detect_track").length === 1);
  await scanDone(page);
  assert.deepEqual(
    (await fakeState(page)).calls.map((c) => c.cmd).filter((cmd) => cmd !== "analyze_stock"),
    ["minute_bars", "detect_track"],
  );
  assert.equal(await page.textContent("#monitorHint"), "交易时段：每 15 秒");

  // The interval counts from the end of the pass.
  await page.clock.runFor(14900);
  assert.equal(await detectCalls(page), 1);
  await page.clock.runFor(200);
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "detect_track").length === 2);

  await page.click("#toggleMonitorBtn");
  assert.deepEqual(await statusLine(page), { text: "监控已停止", type: "normal" });
  assert.deepEqual(await monitorLook(page), {
    text: "开始监控",
    primary: true,
    ghost: false,
    dotLive: false,
  });
  assert.equal((await savedState(page)).monitoringOn, false);
  await page.clock.runFor(120000);
  assert.equal(await detectCalls(page), 2);
  await context.close();
});

test("start/stop: switching off during a pass lets it finish and arms nothing", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: WEDNESDAY_10,
    storage: { watchlist: [THREE[0]] },
  });
  await setRules(page, { detect_track: "return {defer: true}" });
  await page.click("#toggleMonitorBtn");
  await page.clock.runFor(0);
  await until(page, () => window.__fake.pending.length === 1);
  await page.click("#toggleMonitorBtn");
  await settleNext(page, calm("600519", "贵州茅台"));
  await scanDone(page);
  assert.equal((await tableRows(page, "watchlistBody"))[0][1], "未触发");
  await page.clock.runFor(600000);
  assert.equal(await detectCalls(page), 1);
  await context.close();
});

test("scan pass: three stocks one by one, one failure, one alert", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:31"),
    storage: { watchlist: THREE },
  });
  await setRules(page, { detect_track: "return {defer: true}" });
  const badge = () =>
    page.$eval("#scanStatus", (n) => ({ text: n.textContent, state: n.dataset.state }));

  await page.click("#scanNowBtn");
  await until(page, () => window.__fake.pending.length === 1);
  assert.deepEqual(await badge(), { text: "检测中 1/3：贵州茅台", state: "running" });
  // A second pass while one is in flight returns at once.
  await page.click("#scanNowBtn");
  assert.equal(await pendingCount(page), 1);

  const first = await settleNext(page, triggered("600519", "贵州茅台"));
  assert.deepEqual(first.args, { code: "600519", name: "贵州茅台", compareInterval: 30 });
  await until(page, () => window.__fake.pending.length === 1);
  assert.deepEqual(await badge(), { text: "检测中 2/3：平安银行", state: "running" });
  await settleNext(page, { error: "请求腾讯分时失败: 连接超时" });
  await until(page, () => window.__fake.pending.length === 1);
  assert.deepEqual(await badge(), { text: "检测中 3/3：宁德时代", state: "running" });
  await settleNext(page, calm("300750", "宁德时代"));
  await scanDone(page);
  assert.deepEqual(await badge(), { text: "2 只完成 | 1 只失败 | 1 只预警", state: "done" });
  assert.equal(await detectCalls(page), 3);

  const watch = await tableRows(page, "watchlistBody");
  assert.deepEqual(
    watch.map((r) => r.slice(0, 5)),
    [
      ["贵州茅台 (600519)", "触发预警", "明显放量", "60.7", "3.2"],
      ["平安银行 (000001)", "未扫描", "-", "-", "-"],
      ["宁德时代 (300750)", "未触发", "-", "1.5", "1.1"],
    ],
  );
  assert.match(watch[0][5], /^10:31:\d\d$/);
  assert.equal(watch[1][5], "失败: 请求腾讯分时失败: 连接超时");
  assert.equal(
    await page.$eval("#watchlistBody tr:first-child .badge", (n) => n.className),
    "badge level-l2",
  );

  // Latest alerts: the untriggered stock is listed too, newest first.
  assert.deepEqual(await tableRows(page, "latestBody"), [
    ["宁德时代", "Vornitel ↑涨", "1.5", "1.1", "-", "2026-12-16 10:31", "价格稳定在 12.30，暂无异动"],
    [
      "贵州茅台",
      "明显放量 ↑涨",
      "60.7",
      "3.2",
      "-",
      "2026-12-16 10:31",
      "明显放量：10:31 成交量是平时的 3 倍 | 涨幅扩大 1.5%，多方加速",
    ],
  ]);

  const fake = await fakeState(page);
  assert.deepEqual(fake.notifications, [
    {
      title: "明显放量: 贵州茅台(600519)",
      body: "评分 60.7 | 量比 3.2 | 明显放量：10:31 成交量是平时的 3 倍, 涨幅扩大 1.5%，多方加速",
    },
  ]);
  assert.equal(fake.tones.length, 1);
  const tone = fake.tones[0];
  assert.equal(tone.type, "triangle");
  assert.equal(tone.freq, 880);
  assert.equal(tone.toDestination, true);
  const t0 = tone.start;
  assert.deepEqual(
    tone.gain.map(([kind, value, at]) => [kind, value, Math.round((at - t0) * 1000)]),
    [
      ["set", 0.001, 0],
      ["exp", 0.18, 20],
      ["exp", 0.001, 300],
    ],
  );
  assert.equal(Math.round((tone.stop - t0) * 1000), 310);

  const history = await tableRows(page, "historyBody");
  assert.equal(history.length, 1);
  assert.deepEqual(history[0].slice(1), [
    "贵州茅台",
    "600519",
    "10:31",
    "明显放量 ↑涨",
    "60.7",
    "3.2",
    "明显放量：10:31 成交量是平时的 3 倍 | 涨幅扩大 1.5%，多方加速",
  ]);
  assert.match(history[0][0], /^2026\/12\/16 10:31:\d\d$/);
  const saved = await savedState(page);
  assert.equal(saved.watchlist[0].lastAlertKey, "10:31-60.7-L2");
  assert.deepEqual(saved.alertHistory[0], {
    detectTime: saved.alertHistory[0].detectTime,
    name: "贵州茅台",
    code: "600519",
    alertTime: "10:31",
    score: 60.7,
    volRatio: 3.2,
    level: "L2",
    levelLabel: "明显放量",
    direction: "UP",
    reasons: "明显放量：10:31 成交量是平时的 3 倍 | 涨幅扩大 1.5%，多方加速",
  });
  await context.close();
});

test("alerts: the same result is raised once, also after a restart; a higher level raises again", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:31"),
    storage: { watchlist: [THREE[0]] },
  });
  const scan = async () => {
    await page.evaluate(() => {
      document.getElementById("scanStatus").dataset.state = "";
    });
    await page.click("#scanNowBtn");
    await scanDone(page);
  };
  await answerDetectTrack(page, { 600519: triggered("600519", "贵州茅台", { score: 80 }) });
  await scan();
  await scan();
  let fake = await fakeState(page);
  assert.equal(fake.notifications.length, 1);
  assert.equal(fake.tones.length, 1);
  assert.equal((await tableRows(page, "historyBody")).length, 1);
  assert.equal((await savedState(page)).watchlist[0].lastAlertKey, "10:31-80-L2");

  await page.reload();
  await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
  assert.deepEqual((await tableRows(page, "watchlistBody"))[0].slice(1, 6), [
    "未扫描",
    "-",
    "-",
    "-",
    "-",
  ]);
  await answerDetectTrack(page, { 600519: triggered("600519", "贵州茅台", { score: 80 }) });
  await scan();
  fake = await fakeState(page);
  assert.equal(fake.notifications.length, 0);
  assert.equal(fake.tones.length, 0);
  assert.equal((await tableRows(page, "historyBody")).length, 1);
  assert.equal((await tableRows(page, "watchlistBody"))[0][1], "触发预警");

  // A changed score of the same level and kinds within the window is the same event: shown in
  // the latest alerts, not raised. A higher level is raised.
  await answerDetectTrack(page, { 600519: triggered("600519", "贵州茅台", { score: 72.5 }) });
  await scan();
  assert.equal((await tableRows(page, "latestBody"))[0][2], "72.5");
  assert.equal((await fakeState(page)).notifications.length, 0);
  await answerDetectTrack(page, {
    600519: triggered("600519", "贵州茅台", { score: 72.5, level: "L3" }),
  });
  await scan();
  fake = await fakeState(page);
  assert.deepEqual(
    fake.notifications.map((n) => n.title),
    ["爆量: 贵州茅台(600519)"],
  );
  assert.deepEqual(
    fake.tones.map((t) => [t.type, t.freq]),
    [["sawtooth", 1100]],
  );
  assert.equal((await tableRows(page, "historyBody")).length, 2);
  assert.equal((await savedState(page)).watchlist[0].lastAlertKey, "10:31-72.5-L3");
  await context.close();
});

test("alerts: notification permission decides what is shown and played", async () => {
  const cases = [
    // [notification, audio, level, expected notifications, permission requests, tones]
    ["granted", true, "L3", 1, 0, [["sawtooth", 1100, 0.25, 500]]],
    ["default", true, "L1", 0, 1, [["triangle", 660, 0.12, 200]]],
    ["default", true, "", 0, 1, [["triangle", 660, 0.12, 200]]], // no level: the L1 tone
    ["denied", true, "L2", 0, 0, []],
    ["absent", true, "L2", 0, 0, []],
    ["granted", false, "L2", 1, 0, []], // no Web Audio: silent, no error
  ];
  for (const [notification, audio, level, shown, asked, tones] of cases) {
    const label = `${notification}/${audio}/${level}`;
    const { page, context } = await openPage(browser, server.url, {
      notification,
      audio,
      storage: { watchlist: [THREE[0]] },
    });
    const answer = triggered("600519", "贵州茅台", { level });
    if (level === "") {
      answer.value.latest.level_label = "";
    }
    await answerDetectTrack(page, { 600519: answer });
    await page.click("#scanNowBtn");
    await scanDone(page);
    const fake = await fakeState(page);
    assert.equal(fake.notifications.length, shown, label);
    assert.equal(fake.permissionRequests, asked, label);
    assert.deepEqual(
      fake.tones.map((t) => [
        t.type,
        t.freq,
        t.gain[1][1],
        Math.round((t.gain[2][2] - t.start) * 1000),
      ]),
      tones,
      label,
    );
    // The history row is written in every case.
    assert.equal((await tableRows(page, "historyBody")).length, 1, label);
    assert.deepEqual(page.errors, [], label);
    await context.close();
  }
});

test("latest alerts: too little data, shared names, predictions, 20 rows", async () => {
  const watchlist = [
    { code: "600000", name: "浦发银行" },
    { code: "600001", name: "同名股" },
    { code: "600002", name: "同名股" },
    { code: "600003", name: "带研判" },
    ...Array.from({ length: 18 }, (_, i) => ({ code: String(601000 + i), name: "股票" + i })),
  ];
  const answers = {
    600000: { value: { latest: { reasons: ["数据不足"], triggered: false }, stock: {} } },
    600001: calm("600001", "同名股", { price: "1.00" }),
    600002: calm("600002", "同名股", { price: "2.00" }),
    600003: {
      value: {
        latest: { ...triggered("600003", "带研判", { direction: "DOWN", level: "L1" }).value.latest },
        summary: {
          prediction: "看跌",
          pred_color: "down",
          pred_confidence: 72,
          pred_reasons: ["量价背离", "高位放量"],
        },
      },
    },
  };
  for (let i = 0; i < 18; i++) {
    answers[String(601000 + i)] = calm(String(601000 + i), "股票" + i);
  }
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:31"),
    storage: { watchlist },
  });
  await answerDetectTrack(page, answers);
  await page.click("#scanNowBtn");
  await scanDone(page);

  const rows = await tableRows(page, "latestBody");
  assert.equal(rows.length, 20); // 21 names, newest 20 kept
  assert.equal(rows[0][0], "股票17");
  const byName = Object.fromEntries(rows.map((r) => [r[0], r]));
  assert.equal(byName["浦发银行"], undefined, "the oldest entry fell off");
  assert.deepEqual(byName["同名股"], [
    "同名股",
    "Vornitel ↑涨",
    "1.5",
    "1.1",
    "-",
    "2026-12-16 10:31",
    "价格稳定在 2.00，暂无异动", // the later stock of the same name replaced the row
  ]);
  assert.deepEqual(byName["带研判"], [
    "带研判",
    "温和放量 ↓跌",
    "60.7",
    "3.2",
    "看跌 72%量价背离，高位放量",
    "2026-12-16 10:31",
    "明显放量：10:31 成交量是平时的 3 倍 | 涨幅扩大 1.5%，多方加速",
  ]);
  const classes = await page.$$eval("#latestBody tr", (trs) =>
    Object.fromEntries(
      trs.map((tr) => [
        tr.cells[0].textContent,
        [tr.querySelector(".badge").className, tr.querySelector(".pred-pill").className],
      ]),
    ),
  );
  assert.deepEqual(classes["带研判"], ["badge level-l1 dir-down", "pred-pill pred-down"]);
  assert.deepEqual(classes["同名股"], ["badge  dir-up", "pred-pill pred-neutral"]);

  // Too little data, on a page of its own.
  const { page: p2, context: c2 } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:31"),
    storage: { watchlist: [watchlist[0]] },
  });
  await answerDetectTrack(p2, { 600000: answers[600000] });
  await p2.click("#scanNowBtn");
  await scanDone(p2);
  assert.deepEqual(await tableRows(p2, "latestBody"), [
    ["浦发银行", "Vornitel ↑涨", "-", "-", "-", "2026-12-16", "数据不足"],
  ]);
  assert.equal(await p2.$eval("#latestBody .badge", (n) => n.className), "badge  dir-up");
  assert.deepEqual((await tableRows(p2, "watchlistBody"))[0].slice(0, 5), [
    "浦发银行 (600000)",
    "未触发",
    "-",
    "-",
    "-",
  ]);
  assert.equal(await p2.textContent("#scanStatus"), "1 只完成");
  await c2.close();
  await context.close();
});

test("scan pass: a malformed answer counts as done and failed; an empty list is refused", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [THREE[0], THREE[1]] },
  });
  await answerDetectTrack(page, {
    600519: { value: { stock: { code: "600519" } } }, // no `latest`
    "000001": calm("000001", "平安银行"),
  });
  await page.click("#scanNowBtn");
  await scanDone(page);
  assert.equal(await page.textContent("#scanStatus"), "2 只完成 | 1 只失败");
  assert.match((await tableRows(page, "watchlistBody"))[0][5], /^失败: /);

  // With nothing watched the pass refuses to start.
  await page.evaluate(async () => {
    (await import("./saved_state.js")).state.watchlist.clear();
    document.getElementById("scanStatus").dataset.state = "";
  });
  const before = await detectCalls(page);
  await page.click("#scanNowBtn");
  assert.deepEqual(await statusLine(page), { text: "请先添加要监控的股票", type: "error" });
  assert.equal(await detectCalls(page), before);
  assert.equal(await page.evaluate(async () => (await import("./monitor.js")).monitor.scanInFlight), false);
  await context.close();
});

test("schedule: delays and hints by mode, field value and local time", async () => {
  const { page, context } = await openPage(browser, server.url, { clock: WEDNESDAY_10 });
  const MIN = 60000;
  const rows = [
    // [China time, mode, interval field, delay in ms, hint]
    ["2026-12-16T10:00", "smart", "60", 60000, "交易时段：每 60 秒"],
    ["2026-12-16T09:30", "smart", "60", 60000, "交易时段：每 60 秒"],
    ["2026-12-16T11:30", "smart", "60", 60000, "交易时段：每 60 秒"],
    ["2026-12-16T11:31", "smart", "60", 89 * MIN, "非交易时段，13:00 自动恢复扫描"],
    ["2026-12-16T11:45", "smart", "60", 75 * MIN, "非交易时段，13:00 自动恢复扫描"],
    ["2026-12-16T12:58", "smart", "60", 5 * MIN, "非交易时段，13:03 自动恢复扫描"],
    ["2026-12-16T13:00", "smart", "60", 60000, "交易时段：每 60 秒"],
    ["2026-12-16T15:00", "smart", "60", 60000, "交易时段：每 60 秒"],
    ["2026-12-16T15:01", "smart", "60", (1440 - 901 + 570) * MIN, "非交易时段，9:30 自动恢复扫描"],
    ["2026-12-16T20:00", "smart", "60", 810 * MIN, "非交易时段，9:30 自动恢复扫描"],
    ["2026-12-16T09:27", "smart", "60", 5 * MIN, "非交易时段，9:32 自动恢复扫描"],
    // Friday evening and the weekend wait for Monday 9:30.
    ["2026-12-18T16:00", "smart", "60", (3 * 1440 - 960 + 570) * MIN, "非交易时段，9:30 自动恢复扫描"],
    ["2026-12-19T10:00", "smart", "60", (2 * 1440 + 570 - 600) * MIN, "非交易时段，9:30 自动恢复扫描"],
    ["2026-12-20T10:00", "smart", "60", (1440 + 570 - 600) * MIN, "非交易时段，9:30 自动恢复扫描"],
    ["2026-12-16T10:00", "smart", "7", 10000, "交易时段：每 10 秒"],
    // Fixed frequency ignores the calendar; empty or zero count as 60, small values as 10.
    ["2026-12-20T03:00", "always", "", 60000, "固定频率扫描：每 60 秒"],
    ["2026-12-20T03:00", "always", "0", 60000, "固定频率扫描：每 60 秒"],
    ["2026-12-20T03:00", "always", "7", 10000, "固定频率扫描：每 10 秒"],
    ["2026-12-20T03:00", "always", "3600", 3600000, "固定频率扫描：每 3600 秒"],
  ];
  for (const [time, mode, sec, delay, hint] of rows) {
    await page.clock.setFixedTime(chinaTime(time));
    await page.selectOption("#monitorMode", mode);
    const got = await page.evaluate(async (value) => {
      const ms = (await import("./monitor.js")).computeNextDelayMs(value);
      return { ms, hint: document.getElementById("monitorHint").textContent };
    }, sec);
    assert.deepEqual(got, { ms: delay, hint }, `${time} ${mode} ${JSON.stringify(sec)}`);
  }
  await context.close();
});

test("schedule: a Wednesday evening start scans once, then waits for Thursday 9:30", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T20:00"),
    storage: { watchlist: [THREE[0]] },
  });
  await answerDetectTrack(page, { 600519: calm("600519", "贵州茅台") });
  await page.click("#toggleMonitorBtn");
  await page.clock.runFor(0);
  await scanDone(page);
  assert.equal(await page.textContent("#monitorHint"), "非交易时段，9:30 自动恢复扫描");
  await page.clock.runFor(810 * 60000 - 1000);
  assert.equal(await detectCalls(page), 1);
  await page.clock.runFor(2000);
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "detect_track").length === 2);
  await until(page, () => document.getElementById("monitorHint").textContent === "交易时段：每 60 秒");
  await context.close();
});

test("schedule: an interval beyond the browser's timer range does not spin", async () => {
  // 3,000,000 s is past the 2^31-1 ms a timer can hold; unclamped it would fire at once.
  const { page, context } = await openPage(browser, server.url, {
    clock: WEDNESDAY_10,
    storage: { watchlist: [THREE[0]] },
  });
  await answerDetectTrack(page, { 600519: calm("600519", "贵州茅台") });
  await page.selectOption("#monitorMode", "always");
  await page.fill("#monitorSec", "3000000");
  await page.click("#toggleMonitorBtn");
  await page.clock.runFor(0);
  await scanDone(page);
  assert.equal(await page.textContent("#monitorHint"), "固定频率扫描：每 3000000 秒");
  await page.clock.runFor(1000);
  assert.equal(await detectCalls(page), 1);
  await page.clock.fastForward(MAX_TIMER_DELAY_MS);
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "detect_track").length === 2);
  await context.close();
});
