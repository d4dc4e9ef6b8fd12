// The page's structure, texts and theme, checked in the browser; screenshots of both tabs at the
// window's default and minimum sizes go to tests/artifacts/ for a look by eye.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  answerDetectTrack,
  triggered,
  calm,
  showTab,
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

test("layout: ids, texts, limits and help marks", async () => {
  const { page, context } = await openPage(browser, server.url);
  const text = (sel) => page.$eval(sel, (n) => n.textContent.replace(/\s+/g, " ").trim());
  assert.equal(await page.title(), "Vornitel - 专业量化盯盘终端");
  assert.equal(await page.$eval("html", (n) => n.lang), "zh-CN");

  const texts = [
    [".brand-name", "Vornitel"],
    [".brand-subtitle", "QUANTITATIVE VOLUME SURGE MONITOR"],
    [".engine-status", "实时引擎运行中"],
    ['.main-tab[data-tab="monitor"]', "实时监控"],
    ['.main-tab[data-tab="setup"]', "系统配置"],
    ["#toggleMonitorBtn", "开始监控"],
    ["#scanNowBtn", "立即执行扫描"],
    ["#monitorHint", "智能扫描：交易时段正常频率，非交易时段自动降频"],
    ['#monitorMode option[value="smart"]', "智能时段扫描"],
    ['#monitorMode option[value="always"]', "全时段持续扫描"],
    ["#hitRate", "回测命中率 --"],
    ["#scanStatus", ""],
    ["#subtab-history .panel-title", "历史预警记录（最近 200 条）"],
    ["#clearHistoryBtn", "清空历史日志"],
    ["#searchBtn", "检索标的"],
    ["#autoPickBtn", "全市场智能扫描"],
    ["#saveParamsBtn", "保存量化策略配置"],
    ['.preset-card[data-preset="balanced"] .preset-badge', "推荐"],
    ["#loginStatus", "等待扫码..."],
    ["#refreshQrBtn", "刷新二维码"],
  ];
  for (const [sel, expected] of texts) {
    assert.equal(await text(sel), expected, sel);
  }
  assert.deepEqual(
    await page.$$eval("#tab-monitor .sub-tab", (ns) => ns.map((n) => n.dataset.subtab)),
    ["latest", "history"],
  );
  assert.deepEqual(
    await page.$$eval("#tab-setup .sub-tab", (ns) => ns.map((n) => n.textContent.trim())),
    ["股票池管理", "量化阈值与预设"],
  );
  const headers = (table) =>
    page.$$eval(`#${table}`, ([body]) =>
      [...body.closest("table").tHead.rows[0].cells].map((c) => c.firstChild.textContent.trim()),
    );
  assert.deepEqual(await headers("latestBody"), [
    "标的证券",
    "放量等级",
    "量能评分",
    "量比倍数",
    "趋势研判",
    "触发时间",
    "形态特征与触发原因",
  ]);
  assert.deepEqual(await headers("historyBody"), [
    "检测时刻",
    "证券名称",
    "证券代码",
    "预警时间",
    "信号级别",
    "评分",
    "量比",
    "量能形态详情",
  ]);
  assert.deepEqual(await headers("watchlistBody"), [
    "标的股票",
    "预警状态",
    "当前等级",
    "最新评分",
    "实时量比",
    "最后刷新时间",
    "操作",
  ]);
  const fieldLimits = await page.$$eval("#monitorSec, #compareInterval", (ns) =>
    ns.map((n) => [n.id, n.type, n.value, n.min, n.max, n.step]),
  );
  assert.deepEqual(fieldLimits, [
    ["monitorSec", "number", "60", "10", "3600", "10"],
    ["compareInterval", "number", "30", "5", "120", "5"],
  ]);
  assert.equal(
    await page.$eval("#keyword", (n) => n.placeholder),
    "输入股票名称 / 代码（如：平安银行 / 000001 / 600519）",
  );
  const tips = await page.$$eval(".help-mark", (ns) => ns.map((n) => n.dataset.tip));
  assert.equal(tips.length, 4);
  assert.match(tips[0], /^综合评分（0-100）/);
  assert.match(tips[3], /^自动分析全市场成交活跃前 50 股/);
  assert.deepEqual(
    await page.$$eval(".preset-card", (ns) =>
      ns.map((n) => [n.dataset.preset, n.querySelector(".preset-title").textContent]),
    ),
    [
      ["loose", "宽松模式"],
      ["balanced", "平衡模式"],
      ["strict", "严格模式"],
    ],
  );
  // The sign-in pieces the gate needs are in the markup, the gate itself hidden while a user is
  // signed in.
  assert.equal(await page.isHidden("#loginGate"), true);
  assert.equal(await page.$$eval("#qrImage, #userBar", (ns) => ns.length), 2);

  // The configuration is frozen, members included.
  assert.deepEqual(
    await page.evaluate(async () => {
      const { APP_CONFIG } = await import("./config.js");
      return [
      Object.isFrozen(APP_CONFIG),
      Object.isFrozen(APP_CONFIG.MONITOR),
      Object.isFrozen(APP_CONFIG.PRESETS),
      Object.isFrozen(APP_CONFIG.PRESETS.balanced),
      APP_CONFIG.APP_ID,
      APP_CONFIG.MONITOR.MAX_HISTORY_ENTRIES,
      ];
    }),
    [true, true, true, true, "vornitel", 200],
  );
  await context.close();
});

test("theme: palette, fonts, sticky headers, stacking, nothing from the network", async () => {
  for (const viewport of [
    { width: 1200, height: 820 },
    { width: 960, height: 700 },
  ]) {
    const { page, context } = await openPage(browser, server.url, {
      viewport,
      clock: chinaTime("2026-12-16T10:31"),
      storage: {
        watchlist: [
          { code: "600519", name: "贵州茅台" },
          { code: "000001", name: "平安银行" },
          { code: "300750", name: "宁德时代" },
          { code: "601318", name: "中国平安" },
        ],
      },
    });
    await answerDetectTrack(page, {
      600519: triggered("600519", "贵州茅台", { level: "L3", score: 88.5, direction: "DOWN" }),
      "000001": triggered("000001", "平安银行", { level: "L1", score: 42 }),
      300750: calm("300750", "宁德时代"),
      601318: { error: "请求腾讯分时失败: 连接超时" },
    });
    await page.click("#scanNowBtn");
    await scanDone(page);
    const w = viewport.width;
    await screenshot(page, `monitor-latest-${w}.png`);
    await showTab(page, "monitor", "history");
    await screenshot(page, `monitor-history-${w}.png`);
    await showTab(page, "setup");
    await screenshot(page, `setup-stocks-${w}.png`);
    await showTab(page, "setup", "params");
    await screenshot(page, `setup-params-${w}.png`);
    await showTab(page, "monitor", "latest");

    const style = await page.evaluate(() => {
      const cs = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      return {
        background: cs("body", "backgroundColor"),
        fontSize: cs("body", "fontSize"),
        userSelect: cs("body", "userSelect"),
        maxWidth: cs(".app", "maxWidth"),
        sticky: cs("th", "position"),
        numbers: cs("#latestBody td.num", "fontVariantNumeric"),
        l1: cs("#historyBody .level-l1", "color"),
        l3: cs("#latestBody .level-l3", "color"),
        ...Object.fromEntries(
          ["dir-up", "dir-down"].map((cls) => {
            const probe = document.createElement("span");
            probe.className = cls;
            document.body.append(probe);
            const colour = getComputedStyle(probe).color;
            probe.remove();
            return [cls, colour];
          }),
        ),
      };
    });
    assert.deepEqual(style, {
      background: "rgb(8, 10, 15)",
      fontSize: "13px",
      userSelect: "none",
      maxWidth: "1560px",
      sticky: "sticky",
      numbers: "tabular-nums",
      l1: "rgb(245, 158, 11)",
      l3: "rgb(239, 68, 68)",
      "dir-up": "rgb(244, 63, 94)",
      "dir-down": "rgb(16, 185, 129)",
    });
    assert.deepEqual(page.errors, []);
    const foreign = page.requests.filter((u) => !u.startsWith(server.url) && !u.startsWith("data:"));
    assert.deepEqual(foreign, [], "nothing is loaded from the network");
    await context.close();
  }
});

test("theme: preset cards stack into one column below 900 px", async () => {
  for (const [width, columns] of [
    [1200, 3],
    [880, 1],
  ]) {
    const { page, context } = await openPage(browser, server.url, {
      viewport: { width, height: 800 },
    });
    await showTab(page, "setup", "params");
    const count = await page.$eval(
      "#presetCards",
      (n) => getComputedStyle(n).gridTemplateColumns.split(" ").length,
    );
    assert.equal(count, columns, `${width}px`);
    await context.close();
  }
});

test("content security policy: served with the page, the page runs under it, frames refused", async () => {
  const { page, context } = await openPage(browser, server.url);
  const response = await page.request.get(server.url);
  const policy = response.headers()["content-security-policy"];
  assert.match(policy, /(^|; )script-src 'self'(;|$)/);
  assert.match(policy, /(^|; )frame-src 'none'(;|$)/);

  // The page's own use: both tabs, every sub-tab (the load itself is checked by page.errors).
  for (const [tab, sub] of [
    ["setup", "stocks"],
    ["setup", "params"],
    ["monitor", "history"],
    ["monitor", "latest"],
  ]) {
    await showTab(page, tab, sub);
  }

  // What the policy is for: a frame (sandboxed or not), inline code and a foreign fetch are
  // refused. The probes are added from outside the page, as an injected script would.
  const refused = await page.evaluate(async () => {
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = "data:text/html,<script>parent.postMessage('framed','*')</script>";
    const framed = new Promise((resolve) => {
      window.addEventListener("message", (e) => e.data === "framed" && resolve(true));
      setTimeout(() => resolve(false), 1000);
    });
    document.body.append(frame);
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.body.append(inline);
    const fetched = await fetch("https://elsewhere.example/").then(
      () => true,
      () => false,
    );
    const ran = await framed;
    await new Promise((r) => setTimeout(r, 100)); // violation events are queued as tasks
    return { framed: ran, inline: window.__inlineRan === true, fetched, seen: [...new Set(seen)] };
  });
  assert.equal(refused.framed, false);
  assert.equal(refused.inline, false);
  assert.equal(refused.fetched, false);
  assert.deepEqual(refused.seen.sort(), ["connect-src", "frame-src", "script-src-elem"]);
  page.errors.splice(0); // the three refusals above were meant
  await context.close();
});

test("layout: nothing scrolls sideways at 960 px or wider, tips shown or not", async () => {
  const watchlist = Array.from({ length: 12 }, (_, i) => ({
    code: String(600000 + i),
    name: "名称很长的一只股票" + i,
  }));
  const answers = Object.fromEntries(
    watchlist.map((w, i) => [w.code, i % 2 ? calm(w.code, w.name) : triggered(w.code, w.name)]),
  );
  for (const width of [960, 1200, 1600]) {
    const { page, context } = await openPage(browser, server.url, {
      viewport: { width, height: 820 },
      clock: chinaTime("2026-12-16T10:31"),
      storage: { watchlist },
    });
    await answerDetectTrack(page, answers);
    await page.click("#scanNowBtn");
    await scanDone(page);
    for (const [tab, sub] of [
      ["monitor", "latest"],
      ["monitor", "history"],
      ["setup", "stocks"],
      ["setup", "params"],
    ]) {
      await showTab(page, tab, sub);
      const where = `${width}px ${tab}/${sub}`;
      const sideways = () =>
        page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(await sideways(), 0, where);
      for (const mark of await page.$$(".help-mark")) {
        if (await mark.isVisible()) {
          await mark.hover();
          assert.equal(await sideways(), 0, where + " with a tip shown");
        }
      }
      await page.mouse.move(0, 0);
    }
    await context.close();
  }
});
