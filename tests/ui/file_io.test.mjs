// Watchlist import and export: codes read from UTF-8 and GBK files in every form, a preview
// before anything is added, CSV written in UTF-8 with a BOM and read back; through the browser's
// file input and download, and through the shell's native dialogs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  fakeState,
  savedState,
  showTab,
  statusLine,
} from "./helpers.mjs";

const FIXTURES = join(import.meta.dirname, "..", "fixtures", "import");
const fixture = (name) => join(FIXTURES, name);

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

// What the page's reader makes of a file's bytes.
function readInPage(page, bytes) {
  return page.evaluate(async (arr) => {
    const io = await import("./file_io.js");
    const { text, encoding } = io.decodeImportBytes(new Uint8Array(arr));
    return { encoding, ...io.parseImportText(text) };
  }, Array.from(bytes));
}

test("import reading: UTF-8 and GBK, every code form, broker files and junk lines", async () => {
  const { page, context } = await openPage(browser, server.url);
  const rows = [
    {
      file: "typed_utf8.txt",
      encoding: "UTF-8",
      entries: [
        ["600519", "贵州茅台"],
        ["600036", "招商银行"],
        ["000001", "平安银行"],
        ["300750", ""],
        ["830799", "艾融软件"],
      ], // 600519.SS again on the last line counts once
      junk: [1],
    },
    {
      file: "codes_gbk.csv",
      encoding: "GBK",
      entries: [
        ["600519", "贵州茅台"],
        ["000002", "万科Ａ"],
        ["601318", "中国平安"],
        ["000858", "五粮液"],
      ],
      junk: [],
    },
    {
      file: "broker_gbk.csv",
      encoding: "GBK",
      entries: [
        ["600519", "贵州茅台"],
        ["000858", "五粮液"],
        ["300750", "宁德时代"],
      ], // the volume column's six digits are not codes: the header names the code column
      junk: [6],
    },
    {
      file: "junk_lines.txt",
      encoding: "UTF-8",
      entries: [
        ["600519", ""],
        ["000001", "平安银行"],
      ],
      junk: [1, 2, 5, 6, 7, 9],
    },
  ];
  for (const row of rows) {
    const got = await readInPage(page, readFileSync(fixture(row.file)));
    assert.equal(got.encoding, row.encoding, row.file);
    assert.deepEqual(
      got.entries.map((e) => [e.code, e.name]),
      row.entries,
      row.file,
    );
    assert.deepEqual(
      got.junk.map((j) => j.line),
      row.junk,
      row.file,
    );
  }
  // Single cells: the forms taken and a few near misses.
  const codes = await page.evaluate(async () => {
    const io = await import("./file_io.js");
    return [
      "SH600519",
      "sh.600519",
      "600519.SH",
      "600519.ss",
      "sz000001",
      "000001.SZ",
      "bj830799",
      '="000001"',
      "'000001",
      " 600519 ",
      "60051",
      "6005190",
      "HK00700",
      "600519.HK",
      "",
    ].map(io.parseCode);
  });
  assert.deepEqual(codes, [
    "600519",
    "600519",
    "600519",
    "600519",
    "000001",
    "000001",
    "830799",
    "000001",
    "000001",
    "600519",
    null,
    null,
    null,
    null,
    null,
  ]);
  // A typed line of codes only gives them all.
  const line = await readInPage(page, Buffer.from("600519, sz000001 ，300750.SZ\n"));
  assert.deepEqual(
    line.entries.map((e) => e.code),
    ["600519", "000001", "300750"],
  );
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("import: preview first (new, already watched, not understood), add only on confirm", async () => {
  const { page, context } = await openPage(browser, server.url, {
    storage: { watchlist: [{ code: "600519", name: "贵州茅台" }] },
  });
  await showTab(page, "setup");
  const importFile = async (name) => {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#importBtn")]);
    await chooser.setFiles(fixture(name));
    await page.waitForSelector("#importPreview:not([hidden]) .import-summary");
  };

  await importFile("codes_gbk.csv");
  assert.equal(
    await page.textContent("#importPreview .import-summary"),
    "codes_gbk.csv（GBK）：可新增 3 只，已在自选 1 只，无法识别 0 行",
  );
  const groups = await page.$$eval("#importPreview .import-group", (gs) =>
    gs.map((g) => [...g.querySelectorAll(".import-item")].map((i) => i.textContent)),
  );
  assert.deepEqual(groups, [["万科Ａ 000002", "中国平安 601318", "五粮液 000858"], ["贵州茅台 600519"]]);
  assert.equal((await savedState(page)).watchlist.length, 1, "nothing added before the confirm");

  // Cancel: nothing added, the preview goes.
  await page.click("#importCancelBtn");
  assert.equal(await page.isHidden("#importPreview"), true);
  assert.equal((await savedState(page)).watchlist.length, 1);

  await importFile("junk_lines.txt");
  const junk = await page.$$eval("#importPreview .import-junk .import-item", (ns) =>
    ns.map((n) => n.textContent),
  );
  assert.deepEqual(junk.slice(0, 2), ["第 1 行：自选股列表", "第 2 行：--------"]);
  assert.equal(junk.length, 6);
  await page.click("#importConfirmBtn");
  assert.deepEqual(await statusLine(page), { text: "已导入 1 只（1 只已在自选）", type: "ok" });
  const watched = (await savedState(page)).watchlist.map((w) => [w.code, w.name]);
  assert.deepEqual(watched, [
    ["600519", "贵州茅台"],
    ["000001", "平安银行"],
  ]);
  assert.equal(await page.isHidden("#importPreview"), true);
  assert.deepEqual(
    (await fakeState(page)).calls.map((c) => c.cmd),
    [],
    "the browser's file input needs no native call",
  );
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("export: watchlist and alert history as UTF-8 CSV with a BOM, read back", async () => {
  const history = [
    {
      detectTime: "2026/12/16 10:31:05",
      name: "平安银行",
      code: "000001",
      alertTime: "10:31",
      score: 72.5,
      volRatio: 3.2,
      level: "L2",
      levelLabel: "明显放量",
      direction: "UP",
      reasons: "明显放量：成交量是平时的 3 倍，涨幅扩大",
    },
    {
      detectTime: "2026/12/16 10:40:00",
      name: "=HYPERLINK(\"x\")",
      code: "600519",
      alertTime: "10:40",
      score: null,
      volRatio: null,
      level: "L3",
      levelLabel: "爆量",
      direction: "DOWN",
      reasons: "急跌",
    },
  ];
  const { page, context } = await openPage(browser, server.url, {
    storage: {
      watchlist: [
        { code: "000001", name: "平安银行" },
        { code: "600519", name: "贵州茅台" },
        { code: "830799", name: "艾融软件" },
      ],
      alertHistory: history,
    },
  });
  await showTab(page, "setup");
  const dir = mkdtempSync(join(tmpdir(), "vornitel-export-"));
  const download = async (button) => {
    const [dl] = await Promise.all([page.waitForEvent("download"), page.click(button)]);
    const path = join(dir, dl.suggestedFilename());
    await dl.saveAs(path);
    return { name: dl.suggestedFilename(), bytes: readFileSync(path) };
  };
  try {
    const watch = await download("#exportWatchlistBtn");
    assert.match(watch.name, /^自选股_\d{8}\.csv$/);
    assert.deepEqual([...watch.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], "UTF-8 BOM");
    assert.equal(
      watch.bytes.subarray(3).toString("utf8"),
      "代码,名称\r\n000001.SZ,平安银行\r\n600519.SH,贵州茅台\r\n830799.BJ,艾融软件\r\n",
    );
    // The export is an import file too: read back, every code is recognised with its name.
    const back = await readInPage(page, watch.bytes);
    assert.deepEqual(
      back.entries.map((e) => [e.code, e.name]),
      [
        ["000001", "平安银行"],
        ["600519", "贵州茅台"],
        ["830799", "艾融软件"],
      ],
    );

    const hist = await download("#exportHistoryBtn");
    assert.match(hist.name, /^预警历史_\d{8}\.csv$/);
    const lines = hist.bytes.toString("utf8").replace(/^\uFEFF/, "").split("\r\n");
    assert.equal(
      lines[0],
      "检测时刻,证券名称,证券代码,预警时间,信号级别,级别标签,方向,评分,量比,量能形态详情",
    );
    assert.equal(
      lines[1],
      "2026/12/16 10:31:05,平安银行,000001.SZ,10:31,L2,明显放量,UP,72.5,3.2,明显放量：成交量是平时的 3 倍，涨幅扩大",
    );
    // A text a spreadsheet would run as a formula is written as text.
    assert.equal(lines[2], "2026/12/16 10:40:00,\"'=HYPERLINK(\"\"x\"\")\",600519.SH,10:40,L3,爆量,DOWN,,,急跌");
    assert.deepEqual(await statusLine(page), { text: "已导出到 " + hist.name, type: "ok" });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("native dialogs: the shell reads and writes the file, the page sends only text", async () => {
  const { page, context } = await openPage(browser, server.url, {
    fileDialogs: true,
    storage: { watchlist: [{ code: "000001", name: "平安银行" }] },
  });
  await showTab(page, "setup");
  await setRules(
    page,
    {
      pick_open_file: `return {value: {cancelled: false, name: "broker_gbk.csv", size: 1, base64: data.b64}};`,
      pick_save_file: `return {value: {cancelled: false, name: "自选.csv", size: args.text.length}};`,
    },
    { b64: readFileSync(fixture("broker_gbk.csv")).toString("base64") },
  );
  await page.click("#importBtn");
  await page.waitForSelector("#importPreview:not([hidden]) .import-summary");
  assert.equal(
    await page.textContent("#importPreview .import-summary"),
    "broker_gbk.csv（GBK）：可新增 3 只，已在自选 0 只，无法识别 1 行",
  );
  await page.click("#importConfirmBtn");
  assert.equal((await savedState(page)).watchlist.length, 4);

  await page.click("#exportWatchlistBtn");
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "pick_save_file"));
  const calls = (await fakeState(page)).calls;
  assert.deepEqual(calls[0], { via: "public", cmd: "pick_open_file", args: { title: "导入自选股" } });
  const save = calls.find((c) => c.cmd === "pick_save_file").args;
  assert.match(save.suggestedName, /^自选股_\d{8}\.csv$/);
  assert.ok(save.text.startsWith("\uFEFF代码,名称\r\n000001.SZ,平安银行\r\n600519.SH,贵州茅台"));
  assert.equal(Object.keys(save).includes("path"), false, "the page never names a path");
  await page.waitForFunction(() => document.getElementById("status").textContent === "已导出到 自选.csv");

  // A cancelled dialog changes nothing and says nothing.
  await setRules(page, { pick_open_file: `return {value: {cancelled: true}};` });
  await page.click("#importBtn");
  await page.waitForTimeout(200);
  assert.equal(await page.isHidden("#importPreview"), true);
  assert.deepEqual(page.errors, []);
  await context.close();
});
