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
async function scanWith(page, { date, score, level = "L2", reasons = [VOLUME] }) {
  const before = (await fakeState(page)).notifications.length;
  const rowsBefore = (await tableRows(page, "historyBody")).filter((r) => r.length > 1).length;
  await answerDetectTrack(page, { [STOCK.code]: triggered(STOCK.code, STOCK.name, { date, score, level, reasons }) });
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
      alerts: [{ minute: "10:01", level: "L2", kinds: ["volume", "acceleration"] }],
    },
    priceAlerts: [],
    priceMemory: { day: "", beyond: [] },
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
