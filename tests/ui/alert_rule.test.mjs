// The page's alert rule run in Node, as the alert-quality benchmark runs it: one table of
// memories and results, and the rule's promise to leave its inputs alone.
import { test } from "node:test";
import assert from "node:assert/strict";

import { emptyAlertMemory, alertKinds, decideAlert } from "../../ui/alert_rule.js";

const TODAY = "2026-12-16";
const VOLUME = "爆量：10:02 成交量是平时的 5 倍，可能有大资金进场";

function result(date, score, level, reasons = [VOLUME]) {
  return { date, score, level, triggered: true, reasons };
}

function memory(alerts, lastKey = "x", day = TODAY) {
  return { day, alerts, lastKey };
}

test("alertKinds: kinds by reason words, fixed order, each once", () => {
  const rows = [
    [["明显放量：10:31 成交量是平时的 3 倍"], ["volume"]],
    [["跌幅扩大 2%", "急跌：5 分钟内下跌 1.1%", "爆量"], ["volume", "fastMove", "acceleration"]],
    [["从最高点回落 3.1%", "急拉", "急拉"], ["fastMove", "dropFromHigh"]],
    [["价格稳定在 12.30，暂无异动"], []],
    [[5, null, { toString: 1 }], []], // not texts: no kinds, no throw
    [undefined, []],
  ];
  for (const [reasons, kinds] of rows) {
    assert.deepEqual(alertKinds(reasons), kinds, JSON.stringify(reasons));
  }
});

test("decideAlert: raise or hold, and the memory it leaves", () => {
  const l2 = { minute: "10:00", level: "L2", kinds: ["volume"] };
  const rows = [
    // [name, memory, latest, compareInterval, raise, alerts afterwards]
    ["empty memory raises", emptyAlertMemory(), result("10:00", 60, "L2"), 30, true, [l2]],
    ["not triggered", emptyAlertMemory(), { ...result("10:00", 1, "NONE"), triggered: false }, 30, false, []],
    ["within W, same level and kinds", memory([l2]), result("10:29", 61, "L2"), 30, false, [l2]],
    ["gap of exactly W", memory([l2]), result("10:30", 61, "L2"), 30, true, [{ ...l2, minute: "10:30" }]],
    ["higher level", memory([l2]), result("10:05", 80, "L3"), 30, true, [l2, { minute: "10:05", level: "L3", kinds: ["volume"] }]],
    ["lower level", memory([l2]), result("10:05", 40, "L1"), 30, false, [l2]],
    ["new kind", memory([l2]), result("10:05", 61, "L2", [VOLUME, "急拉"]), 30, true, [l2, { minute: "10:05", level: "L2", kinds: ["volume", "fastMove"] }]],
    ["same key never twice", memory([], "10:00-60-L2"), result("10:00", 60, "L2"), 30, false, []],
    ["earlier day holds nothing", memory([l2], "x", "2026-12-15"), result("10:05", 61, "L2"), 30, true, [{ ...l2, minute: "10:05" }]],
    ["compareInterval 0 -> 10", memory([l2]), result("10:10", 61, "L2"), 0, true, [{ ...l2, minute: "10:10" }]],
    ["compareInterval 2.5 -> 10", memory([l2]), result("10:09", 61, "L2"), 2.5, false, [l2]],
    ["compareInterval null -> 10", memory([l2]), result("10:09", 61, "L2"), null, false, [l2]],
    ["an older answer is held back", memory([l2]), result("09:58", 61, "L2"), 30, false, [l2]],
    ["poisoned memory is read as empty", { day: 5, alerts: [{ minute: {} }, null], lastKey: [] }, result("10:00", 60, "L2"), 30, true, [l2]],
  ];
  for (const [name, mem, latest, compareInterval, raise, alerts] of rows) {
    const before = JSON.stringify(mem);
    const out = decideAlert(mem, latest, { today: TODAY, compareInterval });
    assert.equal(out.raise, raise, name);
    assert.deepEqual(out.memory.alerts, alerts, name);
    assert.equal(JSON.stringify(mem), before, name + ": input memory unchanged");
    if (raise) {
      assert.equal(out.memory.lastKey, `${latest.date}-${latest.score}-${latest.level}`, name);
      assert.equal(out.memory.day, TODAY, name);
    }
  }
});
