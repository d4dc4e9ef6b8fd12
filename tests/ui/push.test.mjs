// 推送 in 系统配置: targets shown masked, edits sent back without what the user left alone, the
// test button, each target's last failure; and a raised alert handed to the native half without
// the scan waiting for it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  setRules,
  fakeState,
  answerDetectTrack,
  triggered,
  scanDone,
  showTab,
  chinaTime,
  until,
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

// The native half's answer to {action:"config"}: masked, with each target's status.
const CONFIG = {
  path: "/home/u/.config/vornitel/push.json",
  targets: [
    {
      id: "a1",
      kind: "dingtalk",
      name: "交易群",
      url: "https://oapi.dingtalk.com/…e1f0",
      hasSecret: true,
      secret: "••••1234",
      minLevel: "L2",
      enabled: true,
      status: {
        delivered: 3,
        failed: 1,
        folded: 0,
        pending: 0,
        lastOkAt: "2026-12-16 10:01:00",
        lastError: "接收方拒绝 (errcode 310000: sign not match)",
        lastErrorAt: "2026-12-16 10:05:00",
      },
    },
  ],
};

function pushCalls(page) {
  return fakeState(page).then((s) => s.calls.filter((c) => c.cmd === "push").map((c) => c.args));
}

test("push panel: masked targets, last failure, save sends only what changed, test button", async () => {
  const { page, context } = await openPage(browser, server.url);
  assert.deepEqual(await pushCalls(page), [], "a page start asks the native half nothing");
  await setRules(
    page,
    {
      push: `
        if (args.action === "config") return {value: data.config};
        if (args.action === "save") return {value: data.config};
        if (args.action === "test") return {value: {queued: 1, skipped: 0, results: []}};
        return {error: "unexpected"};`,
    },
    { config: CONFIG },
  );
  await showTab(page, "setup", "push");
  await page.waitForSelector('.push-target[data-id="a1"]');
  const row = '.push-target[data-id="a1"]';
  assert.equal(await page.inputValue(`${row} .push-url`), "", "the address is never put back in");
  assert.match(await page.getAttribute(`${row} .push-url`, "placeholder"), /oapi\.dingtalk\.com\/…e1f0/);
  assert.match(await page.getAttribute(`${row} .push-secret`, "placeholder"), /••••1234/);
  assert.equal(await page.inputValue(`${row} .push-level`), "L2");
  assert.equal(
    await page.textContent(`${row} .push-target-error`),
    "最近失败（2026-12-16 10:05:00）：接收方拒绝 (errcode 310000: sign not match)",
  );
  assert.match(await page.textContent(`${row} .push-target-status`), /已送达 3 · 失败 1/);
  assert.match(await page.textContent("#pushPath"), /push\.json（仅本人可读）/);

  // Rename the stored target, add a WeCom one; save.
  await page.fill(`${row} .push-name`, "盯盘群");
  await page.click("#pushAddBtn");
  const fresh = ".push-target:not([data-id='a1'])";
  await page.fill(`${fresh} .push-url`, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1");
  assert.equal(await page.isHidden(`${fresh} .push-secret-field`), true, "WeCom has no signing secret");
  await page.selectOption(`${fresh} .push-level`, "L3");
  await page.click("#pushSaveBtn");
  await until(page, () => document.getElementById("pushStatus").textContent === "推送配置已保存");
  const save = (await pushCalls(page)).find((a) => a.action === "save");
  assert.deepEqual(save.targets, [
    { id: "a1", kind: "dingtalk", name: "盯盘群", url: null, secret: null, minLevel: "L2", enabled: true },
    {
      kind: "wecom",
      name: "",
      url: "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1",
      secret: null,
      minLevel: "L3",
      enabled: true,
    },
  ]);

  await page.click("#pushTestBtn");
  await until(page, () => /测试消息已交给 1 个目标/.test(document.getElementById("pushStatus").textContent));
  assert.deepEqual((await pushCalls(page)).at(-1), { action: "test" });

  // A refused save is shown, nothing else changes.
  await setRules(page, { push: `return {error: "推送配置无效: 第 1 个目标: 地址无效: 只支持 http:// 或 https:// 地址"};` });
  await page.click("#pushSaveBtn");
  await until(page, () => document.getElementById("pushStatus").dataset.type === "error");
  assert.equal(
    await page.textContent("#pushStatus"),
    "保存失败：推送配置无效: 第 1 个目标: 地址无效: 只支持 http:// 或 https:// 地址",
  );
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("push on alert: the raised alert goes to the native half, the scan does not wait for it", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:02"),
    storage: { watchlist: [{ code: "600519", name: "贵州茅台" }] },
  });
  // Targets are on (learned when the panel was read); the send never answers.
  await setRules(
    page,
    {
      push: `if (args.action === "config") return {value: data.config};
             return {defer: true};`,
    },
    { config: CONFIG },
  );
  await showTab(page, "setup", "push");
  await page.waitForSelector('.push-target[data-id="a1"]');

  await answerDetectTrack(page, {
    600519: triggered("600519", "贵州茅台", {
      date: "10:01",
      score: 82.5,
      level: "L3",
      reasons: ["爆量：10:01 成交量是平时的 6 倍", "涨幅扩大 1.5%，多方加速"],
    }),
  });
  await showTab(page, "monitor");
  await page.click("#scanNowBtn");
  await scanDone(page); // done although the push is still pending
  const sends = (await pushCalls(page)).filter((a) => a.action === "send");
  assert.equal(sends.length, 1);
  const { time, ...alert } = sends[0].alert;
  assert.deepEqual(alert, {
    code: "600519",
    name: "贵州茅台",
    level: "L3",
    levelLabel: "爆量",
    kinds: ["volume", "accel_up"],
    reasons: ["爆量：10:01 成交量是平时的 6 倍", "涨幅扩大 1.5%，多方加速"],
    price: null,
    changePct: 2.5,
    score: 82.5,
  });
  assert.match(time, /^2026\/12\/16 10:02/);

  // A calm scan or the same alert again sends nothing more.
  await page.evaluate(() => {
    document.getElementById("scanStatus").dataset.state = "";
  });
  await page.click("#scanNowBtn");
  await scanDone(page);
  assert.equal((await pushCalls(page)).filter((a) => a.action === "send").length, 1);

  // Without targets (another profile, a fresh start) nothing is handed over at all.
  const fresh = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:02"),
    storage: { watchlist: [{ code: "600519", name: "贵州茅台" }] },
  });
  await answerDetectTrack(fresh.page, { 600519: triggered("600519", "贵州茅台", { date: "10:01" }) });
  await fresh.page.click("#scanNowBtn");
  await scanDone(fresh.page);
  assert.deepEqual(await pushCalls(fresh.page), []);
  await fresh.context.close();
  assert.deepEqual(page.errors, []);
  await context.close();
});
