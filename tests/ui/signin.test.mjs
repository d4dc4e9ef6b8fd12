// Sign-in gate, QR polling, resumption of monitoring, the profile check and the user bar, against
// a route stub of the account service (one test runs vornitel-accountd itself).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  answerDetectTrack,
  setRules,
  settleNext,
  calm,
  fakeState,
  savedState,
  UI_DIR,
} from "./helpers.mjs";
import {
  AccountStub,
  answer,
  TEST_TOKEN,
  TEST_USER,
  png,
  settled,
  until,
  withAccount,
} from "./account.mjs";

const BLOCKED = "您的账号已被禁用，无法使用系统";
const EXPIRED = "二维码已过期，请点击刷新";
const SIGNED_IN = "登录成功！";
// Monday 10:00 in Shanghai: a trading session, so a running monitor scans every 60 s.
const CLOCK = new Date("2026-12-14T10:00:00+08:00");
const ONE_STOCK = { watchlist: [{ code: "600519", name: "贵州茅台" }], monitoringOn: true };

// The account service of the build (run.sh builds it); VORNITEL_ACCOUNTD names another binary.
const ACCOUNTD =
  process.env.VORNITEL_ACCOUNTD || join(UI_DIR, "..", "build", "vornitel-accountd");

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

// A page with the stub in place and the clock paused just after start (timers run only when a
// test moves the clock on).
async function open({ user, storage } = {}) {
  const stub = new AccountStub();
  const { page, context } = await openPage(withAccount(browser, stub, { user }), server.url, {
    clock: CLOCK,
    storage,
    signedIn: false,
  });
  await answerDetectTrack(page, { 600519: calm("600519", "贵州茅台") });
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
  await page.clock.runFor(100); // the gate's QR request waits for a repaint plus 50 ms
  return { page, context, stub };
}

function view(page) {
  return page.evaluate(() => {
    const status = document.getElementById("loginStatus");
    return {
      gate: !document.getElementById("loginGate").hidden,
      main: !document.getElementById("main").hidden,
      qr: !document.getElementById("qrImage").hidden,
      status: status.textContent,
      look: status.classList.contains("blocked")
        ? "blocked"
        : status.classList.contains("confirmed")
          ? "confirmed"
          : "normal",
      token: localStorage.getItem("auth_token"),
      user: localStorage.getItem("auth_user"),
      monitoring: document.getElementById("toggleMonitorBtn").textContent === "停止监控",
      bar: document.getElementById("userBar").textContent,
    };
  });
}

async function scans(page) {
  return (await fakeState(page)).calls.filter((c) => c.cmd === "detect_track").length;
}

// Answers the pending QR request with session `uuid` and returns once polling has begun.
async function serveQr(page, stub, uuid, extra = {}) {
  await stub.respond("qr", { png: png(), uuid, ...extra });
  await settled(page, stub);
}

// Lets one polling round go out and returns its held request.
async function nextPoll(page, stub) {
  await page.clock.runFor(3000);
  return stub.take("status");
}

async function answerPoll(page, stub, poll, reply) {
  await answer(poll, reply);
  await settled(page, stub);
}

const confirmed = (user = TEST_USER, token = TEST_TOKEN) => ({
  json: { status: "confirmed", user, token },
});

// Signs in through the gate: QR, one poll answered "confirmed", then the 1 s success message.
async function signInThroughGate(page, stub, uuid = "s-1") {
  await serveQr(page, stub, uuid);
  await answerPoll(page, stub, await nextPoll(page, stub), confirmed());
  await page.clock.runFor(1000);
  await page.clock.runFor(10); // the immediate monitor tick, when monitoring resumes
}

test("stored blocked user: blocked gate, no QR image, keys removed", async () => {
  const { page, context, stub } = await open({ user: { ...TEST_USER, status: "blocked" } });
  await page.clock.runFor(300000); // also: no profile check while nobody is signed in
  await settled(page, stub);
  const v = await view(page);
  assert.deepEqual(
    [v.gate, v.main, v.qr, v.status, v.look, v.token, v.user, v.bar],
    [true, false, false, BLOCKED, "blocked", null, null, ""],
  );
  assert.deepEqual([stub.count("qr"), stub.count("profile")], [0, 0]);

  // The refresh button leaves the blocked state with a new QR session.
  await page.click("#refreshQrBtn");
  await serveQr(page, stub, "s-after-block");
  assert.deepEqual(
    await view(page).then((x) => [x.qr, x.status, x.look]),
    [true, "等待扫码...", "normal"],
  );
  await context.close();
});

test("a stored user of odd shape still reaches the gate or the page", async () => {
  const poison = { toString: 1 };
  const rows = [
    // [stored auth_user text, main view shown, user bar text]
    [JSON.stringify({ nickname: poison, avatarUrl: poison, status: poison }), true, "已登录✎退出"],
    [JSON.stringify({ nickname: 5, status: "active" }), true, "5✎退出"],
    [JSON.stringify([TEST_USER]), false, ""], // not an object: nobody signed in
    ["{not json", false, ""],
  ];
  for (const [user, main, bar] of rows) {
    const { page, context } = await open({ user });
    const v = await view(page);
    assert.deepEqual([v.main, v.gate, v.bar], [main, !main, bar], user);
    assert.deepEqual(page.errors, [], user);
    await context.close();
  }
});

test("QR answer: the session id comes from X-QR-UUID, else the raw login code", async () => {
  const { page, context, stub } = await open();
  const rows = [
    // [reply headers and status, session id polled, or the status text when none is]
    [{ uuid: "id-A", raw: "VORNITEL LOGIN id-B" }, "id-A"],
    [{ raw: "VORNITEL LOGIN sess 42" }, "42"], // last space-separated word
    [{ uuid: "id-C", status: 500 }, "id-C"], // whatever the HTTP status
    [{}, "获取二维码失败：无法读取会话ID，请重试"],
  ];
  for (const [reply, expected] of rows) {
    await serveQr(page, stub, undefined, reply);
    await page.clock.runFor(3000);
    await settled(page, stub);
    const polls = stub.held.filter((e) => e.kind === "status");
    if (expected.startsWith("获取")) {
      assert.equal(polls.length, 0, "no polling without a session id");
      assert.equal((await view(page)).status, expected);
    } else {
      assert.deepEqual(
        polls.map((p) => p.url.searchParams.get("uuid")),
        [expected],
        JSON.stringify(reply),
      );
    }
    for (const poll of polls) {
      await answer(poll, { json: { status: "waiting" } });
    }
    await page.click("#refreshQrBtn");
  }
  await stub.respond("qr", { abort: true });
  await settled(page, stub);
  const v = await view(page);
  assert.match(v.status, /^获取二维码失败: \S/);
  assert.equal(await page.$eval("#qrImage", (n) => n.classList.contains("loading")), false);
  await context.close();
});

test("two quick refreshes: earlier sessions' answers are ignored, even arriving last", async () => {
  const { page, context, stub } = await open();
  await serveQr(page, stub, "s-A");
  const pollA = await nextPoll(page, stub);
  await page.click("#refreshQrBtn");
  await page.click("#refreshQrBtn");
  const qrB = await stub.take("qr", 0);
  await stub.respond("qr", { png: png(3), uuid: "s-C" });
  await settled(page, stub);
  await answer(qrB, { png: png(2), uuid: "s-B" }); // the second session's QR, late
  await answerPoll(page, stub, pollA, confirmed()); // the first session's confirmation, late

  const v = await view(page);
  assert.deepEqual([v.gate, v.status, v.token], [true, "等待扫码...", null]);
  await until(() => page.$eval("#qrImage", (n) => n.naturalWidth === 3), "QR image of s-C");
  await page.clock.runFor(6000);
  await settled(page, stub);
  const polled = stub.seen.filter((e) => e.kind === "status" && e !== pollA);
  assert.deepEqual(
    polled.map((e) => e.url.searchParams.get("uuid")),
    ["s-C", "s-C"],
  );
  await context.close();
});

test("a late answer or failure after the confirmation does not undo the sign-in", async () => {
  const lateReplies = [
    { json: { error: "二维码已失效" } },
    { status: 500, json: {} },
    { abort: true },
    { json: { status: "blocked" } }, // a final answer is final whichever came first
  ];
  for (const late of lateReplies) {
    const { page, context, stub } = await open();
    await serveQr(page, stub, "s-1");
    const first = await nextPoll(page, stub);
    const second = await nextPoll(page, stub);
    await answerPoll(page, stub, first, confirmed());
    await answerPoll(page, stub, second, late);
    let v = await view(page);
    assert.deepEqual([v.status, v.look], [SIGNED_IN, "confirmed"], JSON.stringify(late));
    await page.clock.runFor(1000);
    v = await view(page);
    assert.deepEqual([v.gate, v.main, v.token], [false, true, TEST_TOKEN], JSON.stringify(late));
    await context.close();
  }
});

test("an error answer: expired text, or the stored session when there is one", async () => {
  const { page, context, stub } = await open();
  await serveQr(page, stub, "s-1");
  await answerPoll(page, stub, await nextPoll(page, stub), { json: { status: "waiting" } });
  assert.equal((await view(page)).status, "等待扫码...");
  await answerPoll(page, stub, await nextPoll(page, stub), { json: { error: "expired" } });
  assert.equal((await view(page)).status, EXPIRED);
  await page.clock.runFor(6000);
  assert.equal(stub.count("status"), 2, "polling stopped");

  // A session stored meanwhile (say by an earlier sign-in) is taken when the QR session ends.
  await page.evaluate(
    ({ user, token }) => {
      localStorage.setItem("auth_user", JSON.stringify(user));
      localStorage.setItem("auth_token", token);
    },
    { user: TEST_USER, token: TEST_TOKEN },
  );
  await page.click("#refreshQrBtn");
  await serveQr(page, stub, "s-2");
  await answerPoll(page, stub, await nextPoll(page, stub), { json: { error: "expired" } });
  assert.equal((await view(page)).status, SIGNED_IN);
  await page.clock.runFor(500);
  const v = await view(page);
  assert.deepEqual([v.gate, v.main, v.bar.includes(TEST_USER.nickname)], [false, true, true]);
  await context.close();
});

test("confirmation stores the session; monitoring resumes only by the saved flag", async () => {
  const rows = [
    // [saved state, monitoring on after the sign-in]
    [ONE_STOCK, true],
    [{ ...ONE_STOCK, watchlist: [] }, false],
    [{ ...ONE_STOCK, monitoringOn: false }, false],
    [undefined, false], // first run
  ];
  for (const [storage, resumes] of rows) {
    const { page, context, stub } = await open({ storage });
    await signInThroughGate(page, stub);
    const v = await view(page);
    assert.equal(v.token, TEST_TOKEN);
    assert.deepEqual(JSON.parse(v.user), TEST_USER);
    assert.deepEqual([v.main, v.monitoring], [true, resumes], JSON.stringify(storage));
    assert.equal(await scans(page), resumes ? 1 : 0);
    await context.close();
  }
});

test("monitoring stopped before signing out stays off after the next sign-in", async () => {
  const { page, context, stub } = await open({ user: TEST_USER, storage: ONE_STOCK });
  assert.equal((await view(page)).monitoring, false, "a stored session does not resume");
  await page.click("#toggleMonitorBtn"); // on
  await page.click("#toggleMonitorBtn"); // off again; saves the flag off
  await page.click(".user-logout-btn");
  await signInThroughGate(page, stub);
  const v = await view(page);
  assert.deepEqual([v.main, v.monitoring], [true, false]);
  assert.equal((await savedState(page)).monitoringOn, false);
  await context.close();
});

test("a blocked account stops monitoring behind the gate and keeps the saved flag", async () => {
  const blockedAnswers = [
    { json: { status: "blocked" } },
    confirmed({ ...TEST_USER, status: "blocked" }),
  ];
  for (const blocked of blockedAnswers) {
    const { page, context, stub } = await open({ user: TEST_USER, storage: ONE_STOCK });
    await page.click("#toggleMonitorBtn");
    await page.clock.runFor(10);
    await page.click(".user-logout-btn");
    await page.clock.runFor(60000); // signed out: monitoring goes on behind the gate
    assert.equal(await scans(page), 2);

    await serveQr(page, stub, "s-1");
    await answerPoll(page, stub, await nextPoll(page, stub), blocked);
    let v = await view(page);
    assert.deepEqual(
      [v.gate, v.qr, v.status, v.look, v.token, v.monitoring],
      [true, false, BLOCKED, "blocked", null, false],
      JSON.stringify(blocked),
    );
    await page.clock.runFor(180000);
    assert.equal(await scans(page), 2, "no scan after the block");
    assert.equal((await savedState(page)).monitoringOn, true);

    // The next valid account resumes monitoring by the saved flag.
    await page.click("#refreshQrBtn");
    await signInThroughGate(page, stub, "s-2");
    v = await view(page);
    assert.deepEqual([v.main, v.monitoring], [true, true]);
    assert.equal(await scans(page), 3);
    await context.close();
  }
});

test("a block while a pass is in flight: the pass ending after it keeps the saved flag", async () => {
  const rows = [
    // [how the pass started, saved flag before the block]
    ["monitoring on", true],
    ["scan-now with the saved flag on and monitoring off", true],
    ["scan-now with the saved flag off", false],
  ];
  for (const [how, flag] of rows) {
    const { page, context, stub } = await open({
      user: TEST_USER,
      storage: { ...ONE_STOCK, monitoringOn: flag },
    });
    await setRules(page, { detect_track: "return {defer: true}" });
    if (how === "monitoring on") {
      await page.click("#toggleMonitorBtn");
      await page.clock.runFor(10);
    } else {
      await page.click("#scanNowBtn");
    }
    await until(() => page.evaluate(() => window.__fake.pending.length === 1), "a pass in flight");
    await page.clock.runFor(300000);
    await stub.respond("profile", { json: { ...TEST_USER, status: "blocked" } });
    await settled(page, stub);
    assert.equal((await view(page)).status, BLOCKED, how);

    await settleNext(page, calm("600519", "贵州茅台"));
    await until(
      () => page.evaluate(() => document.getElementById("scanStatus").dataset.state === "done"),
      "the pass to end",
    );
    assert.equal((await savedState(page)).monitoringOn, flag, how);

    // After a restart, the next sign-in resumes by that flag.
    await page.reload();
    await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
    await page.clock.runFor(100);
    await signInThroughGate(page, stub, "s-after-restart");
    assert.equal((await view(page)).monitoring, flag, how);
    await context.close();
  }
});

test("profile check every 5 minutes: 401 signs out, blocked locks, rest ignored", async () => {
  const rows = [
    // [answer, gate shown, QR shown, status text, monitoring still on, keys kept]
    [{ status: 401, json: { error: "unauthorized" } }, true, true, "正在加载...", true, false],
    [{ json: { ...TEST_USER, status: "blocked" } }, true, false, BLOCKED, false, false],
    [{ json: TEST_USER }, false, true, null, true, true],
    [{ status: 500, json: {} }, false, true, null, true, true],
    [{ abort: true }, false, true, null, true, true],
  ];
  for (const [reply, gate, qr, status, monitoring, kept] of rows) {
    const what = JSON.stringify(reply);
    const { page, context, stub } = await open({ user: TEST_USER, storage: ONE_STOCK });
    await page.click("#toggleMonitorBtn");
    await page.clock.runFor(300000);
    const check = await stub.respond("profile", reply);
    assert.equal(check.headers.authorization, "Bearer " + TEST_TOKEN);
    await settled(page, stub);
    const v = await view(page);
    assert.deepEqual([v.gate, v.main, v.monitoring], [gate, !gate, monitoring], what);
    if (status) {
      assert.deepEqual([v.qr, v.status], [qr, status], what);
    }
    assert.equal(v.token !== null && v.user !== null, kept, what);
    assert.equal(v.bar === "", !kept, what);
    const before = await scans(page);
    await page.clock.runFor(60000);
    assert.equal((await scans(page)) > before, monitoring, what);
    if (reply.status === 401) {
      await stub.take("qr"); // the gate opened with a new QR session
    }
    await context.close();
  }
});

test("nickname edit: Enter saves trimmed text; blank, Escape, failure change nothing", async () => {
  const { page, context, stub } = await open({ user: TEST_USER });
  const nickname = () => page.$eval(".user-nickname", (n) => n.textContent);
  const edit = async (text) => {
    await page.click(".user-edit-btn");
    await page.fill(".user-nick-input", text);
  };

  await page.click(".user-edit-btn");
  assert.deepEqual(
    await page.$eval(".user-nick-input", (n) => [n.value, n.selectionStart, n.selectionEnd]),
    [TEST_USER.nickname, 0, TEST_USER.nickname.length],
  );
  assert.deepEqual(
    await page.$eval(".user-edit-btn", (n) => [n.textContent, n.title]),
    ["\u2713", "保存"],
  );
  await page.fill(".user-nick-input", "   ");
  await page.click(".user-edit-btn"); // blank: cancelled without a request
  assert.equal(await nickname(), TEST_USER.nickname);
  await edit("其他");
  await page.press(".user-nick-input", "Escape");
  assert.equal(await nickname(), TEST_USER.nickname);
  assert.equal(stub.count("put"), 0);

  await edit("  新昵称 ");
  await page.press(".user-nick-input", "Enter");
  const put = await stub.respond("put", { json: { ...TEST_USER, nickname: "服务端昵称" } });
  await settled(page, stub);
  assert.deepEqual(JSON.parse(put.body), { nickname: "新昵称" });
  assert.equal(put.headers.authorization, "Bearer " + TEST_TOKEN);
  assert.match(put.headers["content-type"], /^application\/json/);
  assert.equal(await nickname(), "服务端昵称");
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("auth_user")).nickname);
  assert.equal(await stored(), "服务端昵称");

  for (const failure of [{ status: 500, json: {} }, { abort: true }]) {
    await edit("不会保存");
    await page.click(".user-edit-btn");
    await stub.respond("put", failure);
    await settled(page, stub);
    assert.deepEqual([await nickname(), await stored()], ["服务端昵称", "服务端昵称"]);
  }
  await edit("原样");
  await page.press(".user-nick-input", "Enter");
  await stub.respond("put", { json: {} }); // no nickname in the answer: the entered text stands
  await settled(page, stub);
  assert.equal(await nickname(), "原样");
  assert.equal(stub.count("put"), 4);
  await context.close();
});

test("account values are shown as text; the avatar is only an image source", async () => {
  const markup = '<img src=x onerror="window.__pwned=1">';
  const rows = [
    [{ ...TEST_USER, nickname: markup }, markup],
    [{ ...TEST_USER, nickname: "", avatarUrl: 'x" onerror="window.__pwned=2' }, "已登录"],
  ];
  for (const [user, shown] of rows) {
    const { page, context } = await open({ user });
    await page.clock.runFor(1000);
    assert.equal(await page.$eval(".user-nickname", (n) => n.textContent), shown);
    assert.equal(await page.$$eval("#userBar img", (n) => n.length), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(
      await page.$eval(".user-avatar", (n) => n.getAttribute("src")),
      user.avatarUrl,
    );
    await context.close();
  }
});

test("against vornitel-accountd: sign in by a signed push, rename, sign out", async () => {
  assert.ok(existsSync(ACCOUNTD), `${ACCOUNTD} is missing: build the vornitel-accountd target`);
  const dir = mkdtempSync(join(tmpdir(), "vornitel-accountd-"));
  const token = "page-test-token";
  const service = spawn(
    ACCOUNTD,
    ["serve", "--listen", "127.0.0.1:0", "--db", "sqlite:" + join(dir, "accounts.db")],
    { env: { ...process.env, VORNITEL_WECHAT_TOKEN: token }, stdio: ["ignore", "pipe", "ignore"] },
  );
  let own;
  try {
    const [first] = await once(service.stdout, "data");
    const base = String(first).split("\n")[0].trim();
    const context = await browser.newContext({ locale: "zh-CN" });
    // The shell rewrites AUTH_BASE when it serves config.js and names the same service in the
    // page's policy; so does this test, with a page server of its own. (Fulfilling the page
    // itself from a route would make chromium treat it as public and refuse loopback fetches.)
    own = await startStaticServer(undefined, base);
    await context.route(own.url + "config.js", async (route) => {
      const res = await route.fetch();
      const text = (await res.text()).replace(/AUTH_BASE: "[^"]*"/, `AUTH_BASE: "${base}"`);
      await route.fulfill({ response: res, body: text });
    });
    const page = await context.newPage();
    const qr = page.waitForResponse((r) => r.url().startsWith(base + "/api/auth/qr-login?"));
    await page.goto(own.url);
    const [code, uuid] = (await qr).headers()["x-qr-login-code-raw"].split(" ");
    assert.equal((await qr).headers()["x-qr-uuid"], uuid);
    await until(
      () => page.$eval("#qrImage", (n) => n.naturalWidth > 100),
      "the QR image",
    );

    // The user sends the code to the official account, which pushes it on, signed.
    const timestamp = String(Math.floor(Date.now() / 1000));
    const nonce = "page-test-nonce";
    const signature = createHash("sha1")
      .update([token, timestamp, nonce].sort().join(""))
      .digest("hex");
    const push = await fetch(
      `${base}/wechat/push?signature=${signature}&timestamp=${timestamp}&nonce=${nonce}`,
      {
        method: "POST",
        body:
          "<xml><ToUserName>gh_test</ToUserName><FromUserName>o-alice</FromUserName>" +
          `<MsgType>text</MsgType><Content>${code}</Content></xml>`,
      },
    );
    assert.equal(push.status, 200);
    assert.match(await push.text(), /登录成功/);
    await until(() => view(page).then((v) => v.main), "the sign-in", 15000);
    const bearer = (await view(page)).token;
    assert.equal(await page.$eval(".user-nickname", (n) => n.textContent), "微信用户");
    assert.equal(await page.$eval(".user-avatar", (n) => n.hidden), true); // no avatar address

    await page.click(".user-edit-btn");
    await page.fill(".user-nick-input", "艾丽斯");
    await page.press(".user-nick-input", "Enter");
    await until(() => page.$eval(".user-nickname", (n) => n.textContent === "艾丽斯"), "rename");
    const profile = await fetch(base + "/api/user/profile", {
      headers: { Authorization: "Bearer " + bearer },
    });
    assert.equal((await profile.json()).nickname, "艾丽斯");

    await page.click(".user-logout-btn");
    const v = await view(page);
    assert.deepEqual([v.gate, v.token, v.bar], [true, null, ""]);
    await until(() => view(page).then((x) => x.status === "等待扫码..."), "a new QR session");
    await context.close();
  } finally {
    await own?.close();
    service.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
