// Saved page state, the watchlist with its pager, the alert history, and the rule that values
// from outside are shown as text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  answerDetectTrack,
  triggered,
  savedState,
  tableRows,
  statusLine,
  showTab,
  STORAGE_KEY,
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

const BALANCED_HINT = "平衡模式：量比 2x 起报，5x 以上为爆量，有效兼顾灵敏度与噪音过滤";
// The alert memory of a stock that raised nothing yet.
const NO_ALERTS = { day: "", alerts: [] };
const STRICT_HINT = "严格模式：量比 2.5x 起报，6x 以上为爆量，仅聚焦主升浪强庄大单";

function fields(page) {
  return page.evaluate(() => ({
    monitorSec: document.getElementById("monitorSec").value,
    monitorMode: document.getElementById("monitorMode").value,
    compareInterval: document.getElementById("compareInterval").value,
    activePresets: [...document.querySelectorAll(".preset-card.active")].map(
      (c) => c.dataset.preset,
    ),
    presetHint: document.getElementById("presetHint").textContent,
    button: document.getElementById("toggleMonitorBtn").textContent,
    watchlistCount: document.getElementById("watchlistCount").textContent,
  }));
}

function historyRow(i) {
  return {
    detectTime: `2026/12/15 10:${String(i % 60).padStart(2, "0")}:00`,
    name: "股票" + i,
    code: String(600000 + i),
    alertTime: "10:30",
    score: i,
    volRatio: 3.1,
    level: "L2",
    levelLabel: "明显放量",
    direction: "UP",
    reasons: "r" + i,
  };
}

test("first run: defaults, empty tables, nothing switched on", async () => {
  const { page, context } = await openPage(browser, server.url);
  assert.deepEqual(await fields(page), {
    monitorSec: "60",
    monitorMode: "smart",
    compareInterval: "30",
    activePresets: ["balanced"],
    presetHint: "平衡模式：量比 2x 起报，5x 以上为爆量", // the markup text stays
    button: "开始监控",
    watchlistCount: "",
  });
  assert.deepEqual(await tableRows(page, "watchlistBody"), [["暂无监控股票，请先搜索添加"]]);
  assert.deepEqual(await tableRows(page, "historyBody"), [["暂无预警历史"]]);
  assert.deepEqual(await tableRows(page, "latestBody"), [["暂无预警信号"]]);
  assert.equal(await page.isVisible("#pagination"), false);
  assert.equal(await savedState(page), null, "reading the state writes nothing");
  await context.close();
});

test("saved state: members in order, written on changes, restored after a restart", async () => {
  const { page, context } = await openPage(browser, server.url);
  await setRules(page, {
    search_stocks:
      "return {value: [{code: '600519', name: '贵州茅台'}, {code: '000001', name: '平安银行'}]}",
  });
  await showTab(page, "setup");
  await page.fill("#keyword", "a");
  await page.click("#searchBtn");
  await page.click("#searchResults button:nth-child(2)");
  await page.click("#searchResults button:nth-child(1)");
  await showTab(page, "setup", "params");
  await page.click('.preset-card[data-preset="strict"]');
  await showTab(page, "monitor");
  await page.fill("#monitorSec", "120");
  await page.fill("#compareInterval", "15");
  await page.selectOption("#monitorMode", "always"); // change events save at once

  const raw = await page.evaluate((key) => localStorage.getItem(key), STORAGE_KEY);
  const doc = JSON.parse(raw);
  assert.deepEqual(Object.keys(doc), ["settings", "watchlist", "alertHistory", "monitoringOn"]);
  assert.deepEqual(Object.keys(doc.settings), [
    "preset",
    "monitorSec",
    "monitorMode",
    "compareInterval",
  ]);
  assert.deepEqual(doc, {
    settings: { preset: "strict", monitorSec: "120", monitorMode: "always", compareInterval: "15" },
    watchlist: [
      { code: "000001", name: "平安银行", lastAlertKey: "", alertMemory: NO_ALERTS },
      { code: "600519", name: "贵州茅台", lastAlertKey: "", alertMemory: NO_ALERTS },
    ],
    alertHistory: [],
    monitoringOn: false,
  });
  // Saving again with no change writes the same document.
  await showTab(page, "setup", "params");
  await page.click("#saveParamsBtn");
  assert.equal(await page.evaluate((key) => localStorage.getItem(key), STORAGE_KEY), raw);

  await page.reload();
  await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
  assert.deepEqual(await fields(page), {
    monitorSec: "120",
    monitorMode: "always",
    compareInterval: "15",
    activePresets: ["strict"],
    presetHint: STRICT_HINT,
    button: "开始监控",
    watchlistCount: "2 只",
  });
  assert.deepEqual(await tableRows(page, "watchlistBody"), [
    ["平安银行 (000001)", "未扫描", "-", "-", "-", "-", "移除"],
    ["贵州茅台 (600519)", "未扫描", "-", "-", "-", "-", "移除"],
  ]);
  await context.close();
});

test("restore rules: defaults for empty values, duplicate codes, missing names, 200 rows", async () => {
  const history = Array.from({ length: 230 }, (_, i) => historyRow(i));
  const { page, context } = await openPage(browser, server.url, {
    storage: {
      settings: { preset: "", monitorSec: "", monitorMode: "", compareInterval: "45" },
      watchlist: [
        { code: "600519", name: "旧名", lastAlertKey: "" },
        { code: "000001", name: "平安银行" },
        { code: "", name: "无代码" },
        { name: "也无代码" },
        { code: "600519", name: "贵州茅台", lastAlertKey: "10:31-60.7-L2" }, // later values win
        { code: "300750" }, // no name: shown by its code
      ],
      alertHistory: history,
      monitoringOn: true,
    },
  });
  assert.deepEqual(await fields(page), {
    monitorSec: "60",
    monitorMode: "smart",
    compareInterval: "45",
    activePresets: ["balanced"],
    presetHint: BALANCED_HINT,
    button: "开始监控", // the saved flag never switches monitoring on by itself
    watchlistCount: "3 只",
  });
  const rows = await tableRows(page, "watchlistBody");
  assert.deepEqual(
    rows.map((r) => r[0]),
    ["贵州茅台 (600519)", "平安银行 (000001)", "300750 (300750)"],
  );
  const historyRows = await tableRows(page, "historyBody");
  assert.equal(historyRows.length, 200);
  assert.equal(historyRows[0][1], "股票0");
  assert.equal(historyRows[199][1], "股票199");
  assert.equal(await page.evaluate(async () => (await import("./saved_state.js")).state.savedMonitoringOn), true);
  assert.equal(await page.evaluate(async () => (await import("./monitor.js")).monitor.enabled), false);

  // The next save writes the restored values back, duplicate folded, history cut.
  await showTab(page, "monitor", "history");
  await page.click("#clearHistoryBtn");
  const saved = await savedState(page);
  assert.deepEqual(saved.watchlist, [
    { code: "600519", name: "贵州茅台", lastAlertKey: "10:31-60.7-L2", alertMemory: NO_ALERTS },
    { code: "000001", name: "平安银行", lastAlertKey: "", alertMemory: NO_ALERTS },
    { code: "300750", name: "300750", lastAlertKey: "", alertMemory: NO_ALERTS },
  ]);
  assert.equal(saved.settings.preset, "balanced");
  assert.deepEqual(saved.alertHistory, []);
  assert.equal(saved.monitoringOn, false);
  assert.deepEqual(await statusLine(page), { text: "已清空预警历史", type: "ok" });
  assert.deepEqual(await tableRows(page, "historyBody"), [["暂无预警历史"]]);
  await context.close();
});

test("restore rules: unknown preset kept, unreadable or odd states start clean", async () => {
  const cases = [
    {
      name: "unknown preset name is taken unchanged",
      storage: { settings: { preset: "turbo" }, watchlist: [], alertHistory: [] },
      presets: [],
      hint: "平衡模式：量比 2x 起报，5x 以上为爆量",
    },
    {
      name: "no settings member: preset balanced",
      storage: { watchlist: [{ code: "600000", name: "浦发银行" }] },
      presets: ["balanced"],
      hint: BALANCED_HINT,
      count: "1 只",
    },
    { name: "not JSON", storage: "{not json", presets: ["balanced"], keepsRaw: true },
    { name: "JSON but not an object", storage: "[1,2,3]", presets: ["balanced"], keepsRaw: true },
    {
      name: "members of the wrong type",
      storage: { settings: "x", watchlist: { a: 1 }, alertHistory: "y", monitoringOn: "yes" },
      presets: ["balanced"],
      hint: BALANCED_HINT, // parsed, so the selected preset's hint is set
      keepsRaw: true,
    },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(browser, server.url, { storage: c.storage });
    const f = await fields(page);
    assert.deepEqual(f.activePresets, c.presets, c.name);
    assert.equal(f.presetHint, c.hint || "平衡模式：量比 2x 起报，5x 以上为爆量", c.name);
    assert.equal(f.watchlistCount, c.count || "", c.name);
    assert.equal(f.monitorSec, "60", c.name);
    assert.equal(await page.evaluate(async () => (await import("./saved_state.js")).state.savedMonitoringOn), false, c.name);
    if (c.keepsRaw) {
      const raw = await page.evaluate((key) => localStorage.getItem(key), STORAGE_KEY);
      assert.equal(raw, typeof c.storage === "string" ? c.storage : JSON.stringify(c.storage));
    }
    assert.deepEqual(page.errors, [], c.name);
    if (c.name.startsWith("unknown")) {
      // The unknown name is what an auto-pick sends.
      await setRules(page, { auto_pick: "return {value: []}" });
      await showTab(page, "setup");
      await page.click("#autoPickBtn");
      await page.waitForFunction(() => document.getElementById("status").dataset.type === "ok");
      const preset = await page.evaluate(() => window.__fake.calls[0].args.preset);
      assert.equal(preset, "turbo");
    }
    await context.close();
  }
});

test("watchlist pager: ten rows a page, removing the last row of the last page", async () => {
  const watchlist = Array.from({ length: 21 }, (_, i) => ({
    code: String(600000 + i),
    name: "股票" + i,
  }));
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist, alertHistory: [] },
  });
  await showTab(page, "setup");
  const pager = () =>
    page.$$eval("#pagination button", (bs) =>
      bs.map((b) => (b.disabled ? "[" + b.textContent + "]" : b.textContent) + (b.classList.contains("current") ? "*" : "")),
    );
  const names = async () => (await tableRows(page, "watchlistBody")).map((r) => r[0]);

  assert.deepEqual(await pager(), ["[上一页]", "1*", "2", "3", "下一页"]);
  assert.equal((await names()).length, 10);
  assert.equal((await names())[0], "股票0 (600000)");

  await page.click("#pagination button:has-text('下一页')");
  assert.equal((await names())[0], "股票10 (600010)");
  await page.click("#pagination button:has-text('3')");
  assert.deepEqual(await names(), ["股票20 (600020)"]);
  assert.deepEqual(await pager(), ["上一页", "1", "2", "3*", "[下一页]"]);

  // Removing the only row of the last page moves to the previous page.
  await page.click("#watchlistBody button:has-text('移除')");
  assert.equal(await page.textContent("#watchlistCount"), "20 只");
  assert.deepEqual(await pager(), ["上一页", "1", "2*", "[下一页]"]);
  assert.equal((await names()).length, 10);
  assert.equal((await names())[9], "股票19 (600019)");
  assert.equal((await savedState(page)).watchlist.length, 20);

  // Remove a row from the middle of page 2: it is the row clicked that goes.
  await page.click("#watchlistBody tr:nth-child(3) button[data-action='remove']");
  assert.equal((await names())[2], "股票13 (600013)");
  assert.equal(
    (await savedState(page)).watchlist.some((w) => w.code === "600012"),
    false,
  );

  // Down to ten: a single page and no pager.
  for (let i = 0; i < 9; i++) {
    await page.click("#watchlistBody tr:first-child button[data-action='remove']");
  }
  assert.equal(await page.isVisible("#pagination"), false);
  assert.equal((await names()).length, 10);
  await context.close();
});

test("alert history: 200 newest kept when an alert arrives on a full history", async () => {
  const history = Array.from({ length: 200 }, (_, i) => historyRow(i));
  const { page, context } = await openPage(browser, server.url, {
    storage: {
      watchlist: [{ code: "600519", name: "贵州茅台" }],
      alertHistory: history,
    },
  });
  await answerDetectTrack(page, { 600519: triggered("600519", "贵州茅台") });
  await page.click("#scanNowBtn");
  await page.waitForFunction(() => document.getElementById("scanStatus").dataset.state === "done");
  const saved = await savedState(page);
  assert.equal(saved.alertHistory.length, 200);
  assert.equal(saved.alertHistory[0].name, "贵州茅台");
  assert.equal(saved.alertHistory[199].name, "股票198");
  assert.equal((await tableRows(page, "historyBody")).length, 200);
  await context.close();
});

test("markup from providers, the native half and storage is shown as text", async () => {
  const evil = "<img src=x onerror=\"window.__pwned=1\">";
  const { page, context } = await openPage(browser, server.url, {
    storage: {
      watchlist: [],
      alertHistory: [
        {
          detectTime: "<b>t</b>",
          name: evil,
          code: "<i>c</i>",
          alertTime: "<u>a</u>",
          score: 1, // numbers are read as numbers only, so they carry no markup
          volRatio: 2,
          level: "L1 evil<b>",
          levelLabel: "<em>label</em>",
          direction: "DOWN",
          reasons: "<script>window.__pwned=2</script>",
        },
      ],
    },
  });
  await setRules(page, { search_stocks: `return {value: [{code: '600519', name: ${JSON.stringify(evil)}}]}` });
  await answerDetectTrack(page, {
    600519: triggered("600519", evil, {
      level_label: "<b>爆量</b>",
      reasons: ["<img src=y onerror=\"window.__pwned=3\">"],
    }),
  });
  await showTab(page, "setup");
  await page.fill("#keyword", "x");
  await page.click("#searchBtn");
  await page.click("#searchResults button");
  await showTab(page, "monitor");
  await page.click("#scanNowBtn");
  await page.waitForFunction(() => document.getElementById("scanStatus").dataset.state === "done");

  assert.equal(await page.$$eval(".tab-panel :is(img, b, i, u, s, em, script)", (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.textContent("#searchResults button"), evil + " (600519)");
  assert.equal((await tableRows(page, "watchlistBody"))[0][0], evil + " (600519)");
  const latest = (await tableRows(page, "latestBody"))[0];
  assert.equal(latest[0], evil);
  assert.equal(latest[6], "<img src=y onerror=\"window.__pwned=3\">");
  const hist = await tableRows(page, "historyBody");
  assert.equal(hist[0][1], evil); // the new alert
  assert.deepEqual(hist[1], [
    "<b>t</b>",
    evil,
    "<i>c</i>",
    "<u>a</u>",
    "<em>label</em> ↓跌",
    "1",
    "2",
    "<script>window.__pwned=2</script>",
  ]);
  // A level that is not a plain word gets no colour class instead of an injected one.
  const cls = await page.$eval("#historyBody tr:nth-child(2) .badge", (n) => n.className);
  assert.equal(cls.includes("evil"), false);
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("poisoned saved state: bad entries dropped, start-up reaches the gate and the tabs", async () => {
  const good = historyRow(1);
  const poison = { toString: 1 };
  // Written as 1e999 in the saved text, which JSON.parse reads as Infinity.
  const INF = "__infinity__";
  const rows = [
    // [name, saved document (text), watchlist rows expected, history rows expected]
    ["history field {toString: 1}", { alertHistory: [{ ...good, name: poison }, good] }, [], 1],
    [
      "history rows of every wrong type",
      {
        alertHistory: [
          null,
          5,
          "row",
          [good],
          { ...good, score: "60" },
          { ...good, volRatio: { valueOf: 1 } },
          { ...good, reasons: ["a"] },
          { ...good, level: 3 },
          { ...good, score: INF }, // parses to Infinity
          good,
        ],
      },
      [],
      1,
    ],
    [
      "watchlist entries and their alert memory",
      {
        watchlist: [
          { code: poison, name: "x" },
          { code: 600000, name: "数字代码" },
          null,
          {
            code: "600519",
            name: poison,
            lastAlertKey: { toString: 1 },
            alertMemory: { day: poison, alerts: [{ minute: poison, level: "L2", kinds: [] }, 7] },
          },
          { code: "000001", name: "平安银行", alertMemory: { alerts: { length: 1e9 } } },
        ],
      },
      ["600519 (600519)", "平安银行 (000001)"],
      0,
    ],
    [
      "settings of the wrong types",
      {
        settings: { preset: poison, monitorSec: INF, monitorMode: ["always"], compareInterval: {} },
        monitoringOn: "true",
      },
      [],
      0,
    ],
    [
      "number fields whose text is not a finite number",
      { settings: { monitorSec: "abc", compareInterval: "1e999", monitorMode: "smart" } },
      [],
      0,
    ],
    ["the whole document null", null, [], 0],
    ["members that are null", { settings: null, watchlist: null, alertHistory: null }, [], 0],
  ];
  for (const [name, doc, watched, historyCount] of rows) {
    const { page, context } = await openPage(browser, server.url, {
      clock: new Date("2026-12-16T10:31:00+08:00"),
      storage: JSON.stringify(doc).replaceAll(JSON.stringify(INF), "1e999"),
    });
    assert.deepEqual(page.errors, [], name);
    assert.equal(await page.isVisible("#main"), true, name);
    const names = (await tableRows(page, "watchlistBody")).map((r) => r[0]);
    assert.deepEqual(names, watched.length ? watched : ["暂无监控股票，请先搜索添加"], name);
    const history = await tableRows(page, "historyBody");
    assert.equal(history.filter((r) => r.length > 1).length, historyCount, name);
    const f = await fields(page);
    assert.deepEqual([f.monitorSec, f.monitorMode, f.compareInterval], ["60", "smart", "30"], name);
    // The tabs work, and a scan and a save go through with what was kept.
    await showTab(page, "setup", "params");
    assert.equal(await page.isVisible("#saveParamsBtn"), true, name);
    await page.click("#saveParamsBtn");
    const saved = await savedState(page);
    assert.equal(saved.monitoringOn, false, name);
    assert.equal(saved.alertHistory.length, historyCount, name);
    assert.deepEqual(saved.watchlist.map((w) => w.code), watched.map((w) => /\((\d+)\)/.exec(w)[1]), name);
    assert.deepEqual(page.errors, [], name);
    await context.close();
  }
});
