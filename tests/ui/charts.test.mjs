// The chart data shaping of the detail view run in Node: which provider rows the charts can
// take, the moving averages against a plain loop, the running average price, and where the
// signal and alert markers land.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  dailySeries,
  movingAverage,
  signalMarkers,
  minuteStamp,
  minuteSeries,
  alertMarkers,
} from "../../ui/charts.js";

const bar = (date, open, close, volume = 100) => ({
  date,
  open,
  close,
  high: Math.max(open, close) + 1,
  low: Math.min(open, close) - 1,
  volume,
});

test("dailySeries: rows the chart cannot take are left out, the rest kept in order", () => {
  const rows = [
    bar("2026-12-01", 10, 11),
    bar("2026-12-02", 11, 10.5),
    bar("2026-12-02", 10, 10), // same day again: the chart needs rising dates
    bar("2026-11-30", 10, 10), // out of order
    bar("20261203", 10, 10), // not YYYY-MM-DD
    { ...bar("2026-12-04", 10, 10), open: null }, // a price JSON wrote as null
    { ...bar("2026-12-05", 10, 10.2), volume: null }, // volume unknown: drawn as 0
    null,
    bar("2026-12-08", 10.2, 10.2), // unchanged counts as rising (red)
  ];
  const { candles, volumes } = dailySeries(rows);
  assert.deepEqual(
    candles.map((c) => c.time),
    ["2026-12-01", "2026-12-02", "2026-12-05", "2026-12-08"],
  );
  assert.deepEqual(
    volumes.map((v) => [v.value, v.color]),
    [
      [100, "#f43f5e"],
      [100, "#10b981"],
      [0, "#f43f5e"],
      [100, "#f43f5e"],
    ],
  );
  assert.deepEqual(dailySeries("not rows"), { candles: [], volumes: [] });
});

test("movingAverage: the running sum equals a plain mean over each window", () => {
  const closes = [10, 10.5, 9.8, 11.2, 10.1, 10.7, 12.3, 11.9, 10.4, 10.0, 9.7, 10.9];
  const candles = closes.map((close, i) => ({ time: "d" + i, close }));
  for (const window of [1, 5, 10, 20]) {
    const ma = movingAverage(candles, window);
    assert.equal(ma.length, Math.max(0, closes.length - window + 1), "window " + window);
    ma.forEach((point, k) => {
      const slice = closes.slice(k, k + window);
      const mean = slice.reduce((a, b) => a + b, 0) / window;
      assert.equal(point.time, "d" + (k + window - 1));
      assert.ok(Math.abs(point.value - mean) < 1e-9, `window ${window} at ${k}`);
    });
  }
});

test("signalMarkers: one per drawn day, level colour, hit arrow, miss dot, oldest first", () => {
  const candles = ["2026-12-01", "2026-12-02", "2026-12-03"].map((time) => ({ time }));
  const recent = [
    { date: "2026-12-03", level: "L3", hit: false },
    { date: "2026-12-01", level: "L1", hit: true },
    { date: "2026-12-02", level: "NONE", hit: true },
    { date: "2026-11-01", level: "L2", hit: true }, // not drawn
    null,
  ];
  assert.deepEqual(
    signalMarkers(recent, candles).map((m) => [m.time, m.shape, m.color]),
    [
      ["2026-12-01", "arrowUp", "#f59e0b"],
      ["2026-12-02", "arrowUp", "#94a3b8"],
      ["2026-12-03", "circle", "#ef4444"],
    ],
  );
});

test("minuteSeries: exchange time as sent, volume-weighted running average", () => {
  const day = "2026-12-14";
  const rows = [
    { time: "09:30", price: 10, volume: 100, amount: 1000 },
    { time: "09:31", price: 11, volume: 300, amount: 3300 },
    { time: "09:31", price: 12, volume: 1, amount: 12 }, // the same minute again
    { time: "0932", price: 12, volume: 1, amount: 12 }, // not HH:MM
    { time: "09:33", price: 10.5, volume: 100, amount: 1050 },
  ];
  const { price, average, volume } = minuteSeries(day, rows);
  assert.equal(minuteStamp(day, "09:30"), Date.UTC(2026, 11, 14, 9, 30) / 1000);
  assert.deepEqual(
    price.map((p) => p.value),
    [10, 11, 10.5],
  );
  assert.deepEqual(
    average.map((p) => p.value),
    [10, (1000 + 3300) / 400, (1000 + 3300 + 1050) / 500],
  );
  assert.deepEqual(
    volume.map((v) => v.color),
    ["#f43f5e", "#f43f5e", "#10b981"],
  );
});

test("alertMarkers: on the alert's minute or the traded minute before it, inside the day", () => {
  const day = "2026-12-14";
  const { price } = minuteSeries(
    day,
    ["09:30", "09:31", "09:33", "09:34"].map((time) => ({ time, price: 10, volume: 1 })),
  );
  const markers = alertMarkers(
    day,
    [
      { minute: "09:34", level: "L3" },
      { minute: "09:32", level: "L2" }, // no trade at 09:32: on 09:31
      { minute: "09:31", level: "L1" }, // that minute already has one
      { minute: "09:29", level: "L1" }, // before the first minute
      { minute: "10:00", level: "L1" }, // after the last minute drawn
      { minute: "bad", level: "L1" },
    ],
    price,
  );
  assert.deepEqual(
    markers.map((m) => [m.time, m.text, m.color]),
    [
      [minuteStamp(day, "09:31"), "L2", "#f97316"],
      [minuteStamp(day, "09:34"), "L3", "#ef4444"],
    ],
  );
});
