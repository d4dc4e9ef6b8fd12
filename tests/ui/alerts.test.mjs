// When a triggered result raises an alert (history row, notification, tone): once per event,
// again only for a higher level, a new trigger kind, or after the compare window; the per-stock
// memory behind that survives a restart, and state saved before the memory existed still loads.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startStaticServer,
  launchBrowser,
  openPage,
  answerDetectTrack,
  triggered,
  fakeState,
  savedState,
  tableRows,
  scanDone,
  chinaTime,
  setRules,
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

const STOCK = { code: "600519", name: "贵州茅台" };
const VOLUME = "明显放量：10:02 成交量是平时的 3 倍";
const FAST = "急拉：5 分钟内上涨 1.2%";
const ACCEL = "涨幅扩大 1.5%，多方加速";

// One scan of the watched stock answered with a triggered result; returns whether it raised
// (a new history row and a new notification), checked both ways.
async function scanWith(page, { date, score, level = "L2", reasons = [VOLUME], ...rest }) {
  const before = (await fakeState(page)).notifications.length;
  const rowsBefore = (await tableRows(page, "historyBody")).filter((r) => r.length > 1).length;
  await answerDetectTrack(page, {
    [STOCK.code]: triggered(STOCK.code, STOCK.name, { date, score, level, reasons, ...rest }),
  });
  await page.evaluate(() => {
    document.getElementById("scanStatus").dataset.state = "";
  });
  await page.click("#scanNowBtn");
  await scanDone(page);
  const shown = (await fakeState(page)).notifications.length - before;
  const rows = (await tableRows(page, "historyBody")).filter((r) => r.length > 1).length - rowsBefore;
  assert.equal(shown, rows, "a raised alert has both its notification and its history row");
  // The latest-alerts table shows the current result whether or not it raised.
  assert.equal((await tableRows(page, "latestBody"))[0][2], String(score));
  return shown === 1;
}

test("raise rule: window, higher level, new kind, day change", async () => {
  const rows = [
    {
      name: "a gap of exactly W raises; less than W does not",
      compare: "30",
      steps: [
        [{ date: "10:01", score: 60 }, true],
        [{ date: "10:30", score: 61 }, false], // 29 minutes
        [{ date: "10:31", score: 62 }, true], // 30 minutes after 10:01
        [{ date: "10:32", score: 63 }, false], // the 10:31 alert holds it back now
      ],
    },
    {
      name: "a level higher than every level raised within W raises",
      compare: "30",
      steps: [
        [{ date: "10:01", score: 40, level: "L1" }, true],
        [{ date: "10:05", score: 60, level: "L2" }, true],
        [{ date: "10:06", score: 61, level: "L2" }, false], // equal to the highest, not above
        [{ date: "10:07", score: 45, level: "L1" }, false],
        [{ date: "10:08", score: 80, level: "L3" }, true],
      ],
    },
    {
      name: "a trigger kind none of the alerts within W carried raises",
      compare: "30",
      steps: [
        [{ date: "10:01", score: 60, reasons: [VOLUME] }, true],
        [{ date: "10:02", score: 62, reasons: [VOLUME, FAST] }, true], // fast move is new
        [{ date: "10:03", score: 61, reasons: [FAST] }, false], // seen at 10:02
        [{ date: "10:04", score: 64, reasons: [ACCEL] }, true], // acceleration is new
        [{ date: "10:05", score: 65, reasons: ["从最高点回落 3.1%"] }, true],
      ],
    },
    {
      name: "a compare interval that is not a whole number >= 1 gives a 10-minute window",
      compare: "",
      steps: [
        [{ date: "10:01", score: 60 }, true],
        [{ date: "10:10", score: 61 }, false],
        [{ date: "10:11", score: 62 }, true],
      ],
    },
    {
      name: "clock minutes: the lunch break is not skipped",
      compare: "100",
      steps: [
        [{ date: "11:29", score: 60 }, true],
        [{ date: "13:08", score: 61 }, false], // 99 clock minutes
        [{ date: "13:09", score: 62 }, true],
      ],
    },
    {
      name: "alerts of an earlier day hold nothing back",
      compare: "30",
      steps: [
        [{ date: "14:59", score: 60 }, true],
        [{ date: "14:59", score: 61, nextDay: true }, true],
      ],
    },
  ];
  for (const row of rows) {
    const { page, context } = await openPage(browser, server.url, {
      clock: chinaTime("2026-12-16T10:00"),
      storage: { watchlist: [STOCK] },
    });
    await page.fill("#compareInterval", row.compare);
    for (const [result, raises] of row.steps) {
      if (result.nextDay) {
        await page.clock.setFixedTime(chinaTime("2026-12-17T09:31"));
      }
      assert.equal(await scanWith(page, result), raises, `${row.name}: ${result.date} ${result.score}`);
    }
    const sent = (await fakeState(page)).calls
      .filter((c) => c.cmd === "detect_track")
      .map((c) => c.args.compareInterval);
    assert.deepEqual([...new Set(sent)], [row.compare === "" ? null : Number(row.compare)], row.name);
    assert.deepEqual(page.errors, [], row.name);
    await context.close();
  }
});

test("alert memory: saved with the watchlist and still holding after a restart", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:02"),
    storage: { watchlist: [STOCK] },
  });
  assert.equal(await scanWith(page, { date: "10:01", score: 60, reasons: [VOLUME, ACCEL] }), true);
  const saved = (await savedState(page)).watchlist[0];
  assert.deepEqual(saved, {
    code: "600519",
    name: "贵州茅台",
    lastAlertKey: "10:01-60-L2",
    alertMemory: {
      day: "2026-12-16",
      alerts: [{ minute: "10:01", level: "L2", kinds: ["volume", "accel_up"] }],
    },
    priceAlerts: [],
    priceMemory: { day: "", beyond: [] },
    mute: "",
  });

  await page.reload();
  await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
  assert.equal(await scanWith(page, { date: "10:01", score: 60, reasons: [VOLUME] }), false);
  assert.equal(await scanWith(page, { date: "10:20", score: 70, reasons: [ACCEL] }), false);
  assert.equal(await scanWith(page, { date: "10:21", score: 71, reasons: [FAST] }), true);
  // Alerts older than the window are dropped from the memory.
  assert.equal(await scanWith(page, { date: "10:52", score: 72, reasons: [VOLUME] }), true);
  assert.deepEqual((await savedState(page)).watchlist[0].alertMemory.alerts, [
    { minute: "10:52", level: "L2", kinds: ["volume"] },
  ]);
  await context.close();
});

test("alert memory: state saved before the memory existed loads with an empty memory", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:40"),
    storage: {
      settings: { preset: "balanced", monitorSec: "60", monitorMode: "smart", compareInterval: "30" },
      watchlist: [{ ...STOCK, lastAlertKey: "10:31-80-L2" }],
      alertHistory: [],
      monitoringOn: false,
    },
  });
  // The very result raised last is still refused; anything else raises, nothing holds it back.
  assert.equal(await scanWith(page, { date: "10:31", score: 80 }), false);
  assert.equal(await scanWith(page, { date: "10:35", score: 70 }), true);
  assert.deepEqual((await savedState(page)).watchlist[0].alertMemory, {
    day: "2026-12-16",
    alerts: [{ minute: "10:35", level: "L2", kinds: ["volume"] }],
  });
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("raise rule: the answer's kinds decide; a sharp reversal within the window raises", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:10"),
    storage: { watchlist: [STOCK] },
  });
  const fell = { reasons: ["09:40→10:01 急跌 2.0%，可能有恐慌抛售"], kinds: ["fast_down"] };
  const rose = { reasons: ["09:45→10:06 急拉 2.1%，可能有资金抢筹"], kinds: ["fast_up"] };
  assert.equal(await scanWith(page, { date: "10:01", score: 50, ...fell }), true);
  assert.equal(await scanWith(page, { date: "10:06", score: 51, ...rose }), true);
  assert.equal(await scanWith(page, { date: "10:07", score: 52, ...rose }), false);
  // Named kinds win over the words: a volume text without the volume kind is no new kind.
  assert.equal(await scanWith(page, { date: "10:08", score: 53, reasons: [VOLUME], kinds: ["fast_up"] }), false);
  assert.deepEqual(page.errors, []);
  await context.close();
});

// What a muted stock's alert leaves behind: nothing shown, played or written.
async function quietSince(page, before) {
  const now = await fakeState(page);
  return {
    notifications: now.notifications.length - before.notifications.length,
    tones: now.tones.length - before.tones.length,
  };
}

test("mute: 今日静音 from the watchlist until the day ends, saved with the watchlist", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:02"),
    storage: { watchlist: [STOCK] },
  });
  await showTab(page, "setup", "stocks");
  await page.click('#watchlistBody button[data-action="mute-today"]');
  await showTab(page, "monitor", "latest");
  assert.equal((await tableRows(page, "watchlistBody"))[0][6], "今日已静音取消静音移除");
  const saved = await savedState(page);
  assert.equal(saved.watchlist[0].mute, "2026-12-16");

  const before = await fakeState(page);
  // Scanned and shown, but no notification, tone or history row.
  assert.equal(await scanWith(page, { date: "10:01", score: 60 }), false);
  assert.deepEqual(await quietSince(page, before), { notifications: 0, tones: 0 });
  assert.deepEqual(await tableRows(page, "historyBody"), [["暂无预警历史"]]);
  assert.equal((await tableRows(page, "watchlistBody"))[0][1], "触发预警");

  // The saved state round-trips: after a restart the same day the stock is still muted.
  await page.reload();
  await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
  assert.equal((await tableRows(page, "watchlistBody"))[0][6], "今日已静音取消静音移除");
  assert.equal(await scanWith(page, { date: "10:40", score: 70, level: "L3" }), false);
  const doc = await savedState(page);
  await context.close();

  // The next local day the mute has ended: the same saved state raises again.
  const { page: next, context: nextContext } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-17T10:02"),
    storage: doc,
  });
  assert.equal((await tableRows(next, "watchlistBody"))[0][6], "今日静音静音移除");
  const tonesBefore = (await fakeState(next)).tones.length;
  assert.equal(await scanWith(next, { date: "10:01", score: 60 }), true);
  assert.equal((await fakeState(next)).tones.length, tonesBefore + 1);
  await nextContext.close();
});

test("mute: 静音 from an alert row holds until undone; old saved state loads unmuted", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:02"),
    // Saved before mute existed: no mute member.
    storage: { watchlist: [{ ...STOCK, lastAlertKey: "" }], alertHistory: [], monitoringOn: false },
  });
  assert.equal(await scanWith(page, { date: "10:01", score: 60 }), true);
  await page.click('#latestBody button[data-action="mute"]');
  assert.equal((await tableRows(page, "latestBody"))[0][7], "已静音取消静音");
  assert.equal((await tableRows(page, "watchlistBody"))[0][6], "已静音取消静音移除");
  assert.equal((await savedState(page)).watchlist[0].mute, "always");

  const before = await fakeState(page);
  assert.equal(await scanWith(page, { date: "10:05", score: 80, level: "L3" }), false);
  assert.deepEqual(await quietSince(page, before), { notifications: 0, tones: 0 });
  assert.equal((await tableRows(page, "historyBody")).length, 1, "only the alert before muting");

  // Undone from the alert row: the next new alert raises again.
  await page.click('#latestBody button[data-action="unmute"]');
  assert.equal((await savedState(page)).watchlist[0].mute, "");
  assert.equal(await scanWith(page, { date: "10:40", score: 61, reasons: [FAST] }), true);
  assert.deepEqual(page.errors, []);
  await context.close();
});

test("preset and scale travel with the call; a change applies at the next scan", async () => {
  const { page, context } = await openPage(browser, server.url, {
    clock: chinaTime("2026-12-16T10:02"),
    storage: { watchlist: [STOCK] },
  });
  await answerDetectTrack(page, { [STOCK.code]: triggered(STOCK.code, STOCK.name) });
  const lastArgs = async () => {
    const calls = (await fakeState(page)).calls.filter((c) => c.cmd === "detect_track");
    return calls[calls.length - 1].args;
  };
  await page.click("#scanNowBtn");
  await scanDone(page);
  assert.deepEqual(
    { preset: (await lastArgs()).preset, scale: (await lastArgs()).scale },
    { preset: "balanced", scale: "stock" },
  );
  await showTab(page, "setup", "params");
  await page.click('.preset-card[data-preset="strict"]');
  await page.uncheck("#stockScale");
  await showTab(page, "monitor");
  await page.evaluate(() => {
    document.getElementById("scanStatus").dataset.state = "";
  });
  await page.click("#scanNowBtn");
  await scanDone(page);
  assert.deepEqual(
    { preset: (await lastArgs()).preset, scale: (await lastArgs()).scale },
    { preset: "strict", scale: "fixed" },
  );
  assert.deepEqual(page.errors, []);
  await context.close();
});
