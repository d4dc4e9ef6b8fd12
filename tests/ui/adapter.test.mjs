// desktopApi: which bridge it uses, how it maps arguments, how failures reach the panels; tab
// switching.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  fakeState,
  statusLine,
  showTab,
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

test("desktopApi: arguments sent for each method", async () => {
  const { page, context } = await openPage(browser, server.url);
  await setRules(page, {
    search_stocks: "return {value: []}",
    analyze_stock: "return {value: {ok: 1}}",
    detect_track: "return {value: {latest: {triggered: false}}}",
    auto_pick: "return {value: []}",
  });
  const allNull = {
    preset: null,
    scoreThreshold: null,
    majorSpikeRatio: null,
    confirmWindow: null,
    levelL1: null,
    levelL2: null,
    levelL3: null,
  };
  const rows = [
    // [method, argument, expected command, expected arguments]
    ["searchStocks", { keyword: "平安" }, "search_stocks", { keyword: "平安", limit: 20 }],
    ["searchStocks", { keyword: "600", limit: 5 }, "search_stocks", { keyword: "600", limit: 5 }],
    [
      "detectTrack",
      { code: "600519", name: "", compareInterval: 0 }, // 0 lets the native default apply
      "detect_track",
      { code: "600519", name: null, compareInterval: null, preset: null, scale: null },
    ],
    [
      "detectTrack",
      { code: "600519", name: "贵州茅台", compareInterval: "15", preset: "strict", scale: "stock" },
      "detect_track",
      { code: "600519", name: "贵州茅台", compareInterval: 15, preset: "strict", scale: "stock" },
    ],
    [
      "detectTrack",
      { code: "000001", compareInterval: "abc", preset: "", scale: "" },
      "detect_track",
      { code: "000001", name: null, compareInterval: null, preset: null, scale: null },
    ],
    ["autoPick", {}, "auto_pick", { ...allNull, universeLimit: 50, pickTop: 8 }],
    ["autoPick", undefined, "auto_pick", { ...allNull, universeLimit: 50, pickTop: 8 }],
    [
      "autoPick",
      {
        preset: "loose",
        score_threshold: 50,
        major_spike_ratio: 2.5,
        confirm_window: 3,
        level_l1: 1.2,
        level_l2: 0, // zero counts as missing
        level_l3: 7,
        universeLimit: 30,
        pickTop: 3,
        top: 10, // not forwarded
      },
      "auto_pick",
      {
        preset: "loose",
        scoreThreshold: 50,
        majorSpikeRatio: 2.5,
        confirmWindow: 3,
        levelL1: 1.2,
        levelL2: null,
        levelL3: 7,
        universeLimit: 30,
        pickTop: 3,
      },
    ],
    [
      "analyzeStock",
      { code: "600519", preset: "strict", top: 5 },
      "analyze_stock",
      { code: "600519", preset: "strict", top: 5 },
    ],
  ];
  for (const [method, arg, cmd, expected] of rows) {
    await page.evaluate(
      ({ method: m, arg: a }) => (a === null ? window.desktopApi[m]() : window.desktopApi[m](a)),
      { method, arg: arg === undefined ? null : arg },
    );
    const { calls } = await fakeState(page);
    const last = calls[calls.length - 1];
    assert.equal(last.cmd, cmd, method);
    assert.deepEqual(last.args, expected, `${method}(${JSON.stringify(arg)})`);
  }
  await context.close();
});

test("desktopApi: results, non-array lists and plain-string rejections", async () => {
  const { page, context } = await openPage(browser, server.url);
  await setRules(page, {
    search_stocks: "return {value: {not: 'a list'}}",
    auto_pick: "return {value: null}",
    analyze_stock: "return {value: {code: args.code, hits: 3}}",
    detect_track: "return {error: '请求腾讯分时失败: 连接被拒绝'}",
  });
  const out = await page.evaluate(async () => ({
    search: await window.desktopApi.searchStocks({ keyword: "x" }),
    pick: await window.desktopApi.autoPick({}),
    analyze: await window.desktopApi.analyzeStock({ code: "600519" }),
    failure: await window.desktopApi.detectTrack({ code: "1" }).then(
      () => "resolved",
      (e) => ({ type: typeof e, value: e }),
    ),
  }));
  assert.deepEqual(out.search, { items: [] });
  assert.deepEqual(out.pick, { items: [] });
  assert.deepEqual(out.analyze, { code: "600519", hits: 3 });
  assert.deepEqual(out.failure, { type: "string", value: "请求腾讯分时失败: 连接被拒绝" });

  // A plain-string error is shown with its own text, not "undefined".
  await showTab(page, "setup");
  await setRules(page, { search_stocks: "return {error: '请求市场列表失败: 超时'}" });
  await page.fill("#keyword", "平安");
  await page.click("#searchBtn");
  await page.waitForFunction(() => document.getElementById("status").dataset.type === "error");
  assert.deepEqual(await statusLine(page), {
    text: "搜索失败: 请求市场列表失败: 超时",
    type: "error",
  });
  await context.close();
});

test("desktopApi: the public bridge wins, the internal one is the fallback", async () => {
  for (const [bridge, via] of [
    ["both", "public"],
    ["internal", "internal"],
  ]) {
    const { page, context } = await openPage(browser, server.url, { bridge });
    await setRules(page, { search_stocks: "return {value: []}" });
    await page.evaluate(() => window.desktopApi.searchStocks({ keyword: "1" }));
    const { calls } = await fakeState(page);
    assert.deepEqual(
      calls.map((c) => c.via),
      [via],
      bridge,
    );
    await context.close();
  }
});

test("desktopApi: without a bridge every method fails with the not-ready error", async () => {
  const { page, context } = await openPage(browser, server.url, { bridge: "none" });
  const results = await page.evaluate(async () => {
    const out = [];
    const api = window.desktopApi;
    for (const call of [
      () => api.searchStocks({ keyword: "1" }),
      () => api.analyzeStock({ code: "1" }),
      () => api.detectTrack({ code: "1" }),
      () => api.autoPick({}),
    ]) {
      out.push(
        await call().then(
          () => "resolved",
          (e) => ({ isError: e instanceof Error, message: e.message }),
        ),
      );
    }
    return out;
  });
  for (const r of results) {
    assert.equal(r.isError, true);
    assert.match(r.message, /桥接未就绪/);
  }
  // The panels show it after their failure prefix.
  await showTab(page, "setup");
  await page.click("#autoPickBtn");
  await page.waitForFunction(() => document.getElementById("status").dataset.type === "error");
  const status = await statusLine(page);
  assert.equal(status.text, "自动选股失败: " + results[0].message);
  assert.equal(await page.isEnabled("#autoPickBtn"), true);
  await context.close();
});

test("desktopApi: a page-provided desktopApi is left in place", async () => {
  const { page, context } = await openPage(browser, server.url, { presetDesktopApi: true });
  assert.deepEqual(await page.evaluate(() => window.desktopApi), { preset: true });
  await context.close();
});

test("tabs: each main tab keeps the sub-panel last chosen in it", async () => {
  const { page, context } = await openPage(browser, server.url);
  const visible = () =>
    page.evaluate(() =>
      [...document.querySelectorAll(".tab-panel.active, .tab-panel.active .sub-panel.active")].map(
        (n) => n.id,
      ),
    );
  assert.deepEqual(await visible(), ["tab-monitor", "subtab-latest"]);
  await showTab(page, "monitor", "history");
  assert.deepEqual(await visible(), ["tab-monitor", "subtab-history"]);
  await showTab(page, "setup");
  assert.deepEqual(await visible(), ["tab-setup", "subtab-stocks"]);
  await showTab(page, "setup", "params");
  assert.deepEqual(await visible(), ["tab-setup", "subtab-params"]);
  await showTab(page, "monitor");
  assert.deepEqual(await visible(), ["tab-monitor", "subtab-history"]);
  assert.equal(await page.isVisible("#historyBody"), true);
  assert.equal(await page.isVisible("#presetCards"), false);
  await showTab(page, "setup");
  assert.deepEqual(await visible(), ["tab-setup", "subtab-params"]);
  const activeTabs = await page.$$eval(".main-tab.active, .sub-tab.active", (n) =>
    n.map((x) => x.dataset.tab || x.dataset.subtab),
  );
  assert.deepEqual(activeTabs, ["setup", "history", "params"]);
  await context.close();
});
