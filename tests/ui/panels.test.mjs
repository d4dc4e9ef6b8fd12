// The setup tab: search with its chips, the market-wide auto-pick, the preset cards and the
// save button.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  fakeState,
  savedState,
  tableRows,
  statusLine,
  showTab,
  settleNext,
  until,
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

function chips(page) {
  return page.$$eval("#searchResults > *", (ns) =>
    ns.map((n) => (n.tagName === "BUTTON" ? n.textContent : "[" + n.textContent + "]")),
  );
}

function watchNames(page) {
  return page.$$eval("#watchlistBody tr[data-code]", (trs) => trs.map((t) => t.dataset.code));
}

test("search: blank keyword, results, adding from chips, no match, failure", async () => {
  const { page, context } = await openPage(browser, server.url);
  await showTab(page, "setup");
  await setRules(page, {
    search_stocks: `
      if (args.keyword === "茅台") return {value: [{code: "600519", name: "贵州茅台", price: 0}]};
      if (args.keyword === "boom") return {error: "请求市场列表失败: 连接被重置"};
      return {value: []};`,
  });

  // Only spaces: nothing is sent.
  await page.fill("#keyword", "   ");
  await page.click("#searchBtn");
  assert.deepEqual(await statusLine(page), { text: "请输入股票名或代码", type: "error" });
  // Enter in the field does not search.
  await page.fill("#keyword", "茅台");
  await page.press("#keyword", "Enter");
  assert.equal((await fakeState(page)).calls.length, 0);

  await page.fill("#keyword", "  茅台 ");
  await page.click("#searchBtn");
  await until(page, () => document.getElementById("status").dataset.type === "ok");
  assert.deepEqual(await statusLine(page), { text: "搜索完成，点击条目可加入监控", type: "ok" });
  assert.deepEqual((await fakeState(page)).calls[0].args, { keyword: "茅台", limit: 20 });
  assert.deepEqual(await chips(page), ["贵州茅台 (600519)"]);

  await page.click("#searchResults button");
  assert.deepEqual(await statusLine(page), { text: "已加入监控: 贵州茅台(600519)", type: "ok" });
  assert.deepEqual(await watchNames(page), ["600519"]);
  // Clicking it again says the same and adds nothing.
  await page.evaluate(async () => (await import("./rendering.js")).setStatus("", "normal"));
  await page.click("#searchResults button");
  assert.deepEqual(await statusLine(page), { text: "已加入监控: 贵州茅台(600519)", type: "ok" });
  assert.deepEqual(await watchNames(page), ["600519"]);
  assert.deepEqual((await savedState(page)).watchlist, [
    {
      code: "600519",
      name: "贵州茅台",
      lastAlertKey: "",
      alertMemory: { day: "", alerts: [] },
    },
  ]);

  // A failure keeps the chips that were shown.
  await page.fill("#keyword", "boom");
  await page.click("#searchBtn");
  await until(page, () => document.getElementById("status").dataset.type === "error");
  assert.deepEqual(await statusLine(page), {
    text: "搜索失败: 请求市场列表失败: 连接被重置",
    type: "error",
  });
  assert.deepEqual(await chips(page), ["贵州茅台 (600519)"]);

  // No match: one inert chip.
  await page.fill("#keyword", "不存在");
  await page.click("#searchBtn");
  await until(page, () => document.getElementById("status").dataset.type === "ok");
  assert.deepEqual(await chips(page), ["[未找到匹配股票]"]);
  await page.click("#searchResults > *");
  assert.deepEqual(await watchNames(page), ["600519"]);
  assert.deepEqual(await statusLine(page), { text: "搜索完成，点击条目可加入监控", type: "ok" });
  await context.close();
});

test("auto-pick: preset by name, button locked while running, already-watched counted", async () => {
  const picks = Array.from({ length: 8 }, (_, i) => ({
    code: String(600100 + i),
    name: "候选" + i,
    score: 80 - i,
    vol_ratio: 2.1,
    reasons: ["量能温和放大"],
    latest_date: "2026-12-15",
  }));
  const { page, context } = await openPage(browser, server.url, {
    storage: {
      watchlist: [
        { code: "600102", name: "候选2" },
        { code: "600105", name: "候选5" },
        { code: "600107", name: "候选7" },
      ],
    },
  });
  await setRules(page, {
    auto_pick: "return {defer: true}",
    search_stocks: "return {value: []}",
  });
  // Choosing a preset is saved at once and used by the next pick without the save button.
  await showTab(page, "setup", "params");
  await page.click('.preset-card[data-preset="strict"]');
  assert.equal((await savedState(page)).settings.preset, "strict");
  await showTab(page, "setup", "stocks");

  await page.click("#autoPickBtn");
  assert.deepEqual(await statusLine(page), { text: "自动选股中，约需 2 分钟...", type: "normal" });
  assert.equal(await page.isDisabled("#autoPickBtn"), true);
  // The search button stays usable meanwhile.
  await page.fill("#keyword", "x");
  await page.click("#searchBtn");
  await until(page, () => document.getElementById("status").dataset.type === "ok");
  const calls = (await fakeState(page)).calls;
  assert.deepEqual(
    calls.map((c) => c.cmd),
    ["auto_pick", "search_stocks"],
  );
  assert.deepEqual(calls[0].args, {
    preset: "strict",
    scoreThreshold: null,
    majorSpikeRatio: null,
    confirmWindow: null,
    levelL1: null,
    levelL2: null,
    levelL3: null,
    universeLimit: 50,
    pickTop: 8,
  });

  await settleNext(page, { value: picks });
  await until(page, () => !document.getElementById("autoPickBtn").disabled);
  assert.deepEqual(await statusLine(page), { text: "自动选股完成，已加入 8 只", type: "ok" });
  assert.deepEqual(await watchNames(page), [
    "600102",
    "600105",
    "600107",
    "600100",
    "600101",
    "600103",
    "600104",
    "600106",
  ]);
  assert.equal(await page.textContent("#watchlistCount"), "8 只");
  assert.equal((await chips(page)).length, 8);
  assert.equal((await savedState(page)).watchlist.length, 8);

  // A failure unlocks the button too.
  await page.click("#autoPickBtn");
  await settleNext(page, { error: "请求市场列表失败: 超时" });
  await until(page, () => !document.getElementById("autoPickBtn").disabled);
  assert.deepEqual(await statusLine(page), {
    text: "自动选股失败: 请求市场列表失败: 超时",
    type: "error",
  });
  await context.close();
});

test("presets and save button: hint, active card, 2 s confirmation", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:00"),
  });
  await showTab(page, "setup", "params");
  const look = () =>
    page.evaluate(() => ({
      active: [...document.querySelectorAll(".preset-card.active")].map((c) => c.dataset.preset),
      hint: document.getElementById("presetHint").textContent,
    }));
  for (const [key, hint] of [
    ["loose", "宽松模式：量比 1.5x 起报，4x 以上为爆量，适合日内频繁波段盯盘"],
    ["strict", "严格模式：量比 2.5x 起报，6x 以上为爆量，仅聚焦主升浪强庄大单"],
    ["balanced", "平衡模式：量比 2x 起报，5x 以上为爆量，有效兼顾灵敏度与噪音过滤"],
  ]) {
    await page.click(`.preset-card[data-preset="${key}"] .preset-title`);
    assert.deepEqual(await look(), { active: [key], hint });
    assert.equal((await savedState(page)).settings.preset, key);
  }

  const hint = () => page.textContent("#saveParamsStatus");
  await page.click("#saveParamsBtn");
  assert.equal(await hint(), "设置已保存");
  await page.clock.runFor(1500);
  await page.click("#saveParamsBtn");
  assert.equal(await hint(), "设置已保存");
  // The first click's timer still empties the text of the second.
  await page.clock.runFor(600);
  assert.equal(await hint(), "");
  await page.clock.runFor(2000);
  assert.equal(await hint(), "");
  assert.notEqual(await savedState(page), null);
  assert.deepEqual(await tableRows(page, "watchlistBody"), [["暂无监控股票，请先搜索添加"]]);
  await context.close();
});
