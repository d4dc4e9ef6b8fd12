// 全市场异动: the radar panel over a scripted market_scan: the filters (board, amount, level,
// ST), the raise rule per stock, notifications only for the chosen levels (and none when
// switched off), the stale notice, adding to the watchlist, and the panel's screenshot.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  tableRows,
  showTab,
  until,
  chinaTime,
  savedState,
  screenshot,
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

function alert(code, name, level, kinds, { amount = 5e8, score = 50, change = 2.1 } = {}) {
  const labels = { L1: "温和放量", L2: "明显放量", L3: "爆量" };
  const reasons = {
    volume: "爆量：10:31 成交量是平时的 6 倍，可能有大资金进场",
    fast_up: "10:26→10:31 急拉 3.1%，可能有资金抢筹",
    fast_down: "10:26→10:31 急跌 2.4%，可能有恐慌抛售",
  };
  return {
    code,
    name,
    level,
    level_label: labels[level],
    score,
    direction: kinds.includes("fast_down") ? "DOWN" : "UP",
    kinds,
    reasons: kinds.map((k) => reasons[k] || k),
    price: 10.5,
    change_pct: change,
    vol_ratio: 6.2,
    amount,
  };
}

// market_scan answers data.passes[n] on its n-th call (the last one again after the end).
async function scriptPasses(page, passes) {
  await setRules(
    page,
    {
      market_scan: `
        data.n = (data.n || 0) + 1;
        const p = data.passes[Math.min(data.n, data.passes.length) - 1];
        return p.error ? {error: p.error} : {value: p};`,
    },
    { passes },
  );
}

function pass(time, alerts, extra = {}) {
  return { date: "2026-12-16", time, total: 5400, scanned: 5391, failed_pages: 0, alerts, ...extra };
}

async function openRadar(options = {}) {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:31"),
    ...options,
  });
  await showTab(page, "radar");
  return { page, context };
}

async function runPass(page, count) {
  await until(
    page,
    (n) => window.__fake.calls.filter((c) => c.cmd === "market_scan").length >= n &&
      document.getElementById("radarStats").textContent !== "尚未扫描",
    count,
  );
  await page.waitForTimeout(50);
}

async function stocksShown(page) {
  return (await tableRows(page, "radarBody")).map((r) => r[1]);
}

const MIXED = [
  alert("600519", "贵州茅台", "L3", ["volume"], { amount: 3e9, score: 90 }),
  alert("300750", "宁德时代", "L2", ["fast_up"], { amount: 2e9, score: 60 }),
  alert("688981", "中芯国际", "L1", ["fast_down"], { amount: 1e9, score: 30 }),
  alert("830799", "艾融软件", "L2", ["volume"], { amount: 2e7, score: 55 }),
  alert("000004", "*ST国华", "L3", ["fast_down"], { amount: 6e7, score: 80 }),
];

test("filters: board, minimum amount, minimum level and 排除 ST narrow the table", async () => {
  const { page, context } = await openRadar();
  await scriptPasses(page, [pass("10:31", MIXED)]);
  await page.click("#radarToggleBtn");
  await page.clock.runFor(0);
  await runPass(page, 1);
  assert.deepEqual(await stocksShown(page), [
    "贵州茅台 600519",
    "宁德时代 300750",
    "中芯国际 688981",
    "艾融软件 830799",
    "*ST国华 000004",
  ]);
  const row = (await tableRows(page, "radarBody"))[0];
  assert.equal(row[0], "10:31");
  assert.equal(row[2], "L3");
  assert.equal(row[3], "放量");
  assert.match(row[4], /爆量/);
  assert.equal(row[5], "+2.10%");
  assert.equal(row[6], "30.00亿");
  assert.match(await page.textContent("#radarStats"), /已扫描 5391\/5400 · 失败页 0 · 最近一次 10:31/);

  const cases = [
    ["boards 科 and 北 off", async () => {
      await page.uncheck('#radarBoards input[value="科"]');
      await page.uncheck('#radarBoards input[value="北"]');
    }, ["贵州茅台 600519", "宁德时代 300750", "*ST国华 000004"]],
    ["排除 ST", () => page.check("#radarExcludeSt"), ["贵州茅台 600519", "宁德时代 300750"]],
    ["L3 only", () => page.selectOption("#radarMinLevel", "L3"), ["贵州茅台 600519"]],
    ["all levels, amount ≥ 25 亿", async () => {
      await page.selectOption("#radarMinLevel", "L1");
      await page.fill("#radarMinAmount", "250000");
    }, ["贵州茅台 600519"]],
    ["everything back", async () => {
      await page.fill("#radarMinAmount", "0");
      await page.uncheck("#radarExcludeSt");
      await page.check('#radarBoards input[value="科"]');
      await page.check('#radarBoards input[value="北"]');
    }, MIXED.map((a) => a.name + " " + a.code)],
  ];
  for (const [name, act, expected] of cases) {
    await act();
    assert.deepEqual(await stocksShown(page), expected, name);
  }
  // The board rule itself, on codes of every board.
  const boards = await page.evaluate(async () => {
    const { boardOf } = await import("./market_radar.js");
    return ["600000", "601318", "688981", "689009", "000001", "002594", "300750", "301001",
      "830799", "430047", "920002"].map(boardOf);
  });
  assert.deepEqual(boards, ["沪", "沪", "科", "科", "深", "深", "创", "创", "北", "北", "北"]);
  await screenshot(page, "radar.png");
  await context.close();
});

test("raise rule: the same alert once, again when it grows or a new kind comes", async () => {
  const { page, context } = await openRadar();
  const a = (level, kinds, score) => [alert("300750", "宁德时代", level, kinds, { score })];
  await scriptPasses(page, [
    pass("10:31", a("L2", ["volume"], 50)),
    pass("10:32", a("L2", ["volume"], 52)), // same level, same kind: held back
    pass("10:33", a("L3", ["volume"], 70)), // grew: raised
    pass("10:34", a("L3", ["volume", "fast_up"], 75)), // a new kind: raised
    pass("10:35", a("L3", ["volume", "fast_up"], 76)), // nothing new: held back
    pass("10:48", a("L3", ["volume", "fast_up"], 74)), // 10:34's still within the window
    pass("10:49", a("L3", ["volume", "fast_up"], 74)), // a quarter of an hour on: news again
  ]);
  await page.click("#radarToggleBtn");
  await page.clock.runFor(0);
  await runPass(page, 1);
  for (let n = 2; n <= 7; n++) {
    await page.clock.runFor(MIN);
    await runPass(page, n);
  }
  const rows = await tableRows(page, "radarBody");
  assert.deepEqual(rows.map((r) => [r[0], r[2], r[3]]), [
    ["10:49", "L3", "放量急拉"],
    ["10:34", "L3", "放量急拉"],
    ["10:33", "L3", "放量"],
    ["10:31", "L2", "放量"],
  ]);
  await context.close();
});

test("notifications: L3 only by default, the chosen levels, none when switched off", async () => {
  const { page, context } = await openRadar({ notification: "granted" });
  const at = (time) => [
    alert("600519", "贵州茅台", "L3", ["volume"], { score: 90 }),
    alert("300750", "宁德时代", "L2", ["fast_up"], { score: 60 }),
  ].map((x) => ({ ...x, reasons: [...x.reasons, time] }));
  await scriptPasses(page, [
    pass("10:31", at("10:31")),
    pass("10:32", [alert("002594", "比亚迪", "L2", ["volume"], { score: 55 })]),
    pass("10:33", [alert("601318", "中国平安", "L3", ["volume"], { score: 88 })]),
  ]);
  await page.click("#radarToggleBtn");
  await page.clock.runFor(0);
  await runPass(page, 1);
  let notes = await page.evaluate(() => window.__fake.notifications.map((n) => n.title));
  assert.deepEqual(notes, ["爆量: 贵州茅台(600519)"]);
  assert.equal(await page.evaluate(() => window.__fake.tones.length), 1);

  // L2 chosen as well: the next pass's L2 alert is announced.
  await page.check('#radarNotifyLevels input[value="L2"]');
  await page.clock.runFor(MIN);
  await runPass(page, 2);
  notes = await page.evaluate(() => window.__fake.notifications.map((n) => n.title));
  assert.deepEqual(notes.slice(1), ["明显放量: 比亚迪(002594)"]);

  // Switched off: an L3 alert still shows in the table but is not announced.
  await page.uncheck("#radarNotify");
  await page.clock.runFor(MIN);
  await runPass(page, 3);
  assert.equal(await page.evaluate(() => window.__fake.notifications.length), 2);
  assert.equal(await page.evaluate(() => window.__fake.tones.length), 2);
  assert.equal((await stocksShown(page))[0], "中国平安 601318");
  await context.close();
});

test("stale notice after two passes without news; a button adds the stock to the watchlist", async () => {
  const { page, context } = await openRadar();
  await scriptPasses(page, [
    pass("10:31", [alert("300750", "宁德时代", "L2", ["volume"])]),
    pass("10:31", []),
    { error: "请求市场列表失败: 连接超时" },
    pass("10:34", []),
  ]);
  await page.click("#radarToggleBtn");
  await page.clock.runFor(0);
  await runPass(page, 1);
  assert.equal(await page.isHidden("#radarStale"), true);
  await page.clock.runFor(MIN);
  await runPass(page, 2);
  assert.equal(await page.isHidden("#radarStale"), true);
  await page.clock.runFor(MIN);
  await runPass(page, 3);
  assert.equal(await page.textContent("#radarStale"), "全市场数据已连续 2 次未更新");
  assert.match(await page.textContent("#radarError"), /全市场扫描失败：请求市场列表失败/);
  await page.clock.runFor(MIN);
  await runPass(page, 4);
  assert.equal(await page.isHidden("#radarStale"), true);

  await page.click('#radarBody button[data-action="watch"]');
  const saved = await savedState(page);
  assert.ok(JSON.stringify(saved).includes("300750"), "saved with the watchlist");
  assert.equal(await page.textContent('#radarBody button[data-action="watch"]'), "已自选");
  await context.close();
});
