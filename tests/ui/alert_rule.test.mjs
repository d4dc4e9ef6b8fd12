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

test("alertKinds: the answer's kinds; reason words only for answers without them", () => {
  const rows = [
    [{ kinds: ["fast_down", "volume"], reasons: ["急拉"] }, ["volume", "fast_down"]],
    [{ kinds: [], reasons: [VOLUME] }, []], // named kinds win over words
    [{ kinds: ["fast_up", "fast_up", "unknown", 5] }, ["fast_up"]],
    [{ reasons: ["明显放量：10:31 成交量是平时的 3 倍"] }, ["volume"]],
    [{ reasons: ["跌幅扩大 2%", "急跌 1.1%", "爆量"] }, ["volume", "fast_down", "accel_down"]],
    [{ reasons: ["从最高点回落 3.1%", "急拉", "急拉"] }, ["fast_up", "drop_from_high"]],
    [{ reasons: ["价格稳定在 12.30，暂无异动"] }, []],
    [{ reasons: [5, null, { toString: 1 }] }, []], // not texts: no kinds, no throw
    [undefined, []],
  ];
  for (const [latest, kinds] of rows) {
    assert.deepEqual(alertKinds(latest), kinds, JSON.stringify(latest));
  }
});

test("decideAlert: a reversal within the window is a new kind and raises", () => {
  const fell = { ...result("10:00", 50, "L2", ["09:30→10:00 急跌 2.0%"]), kinds: ["fast_down"] };
  const rose = { ...result("10:08", 50, "L2", ["09:38→10:08 急拉 2.0%"]), kinds: ["fast_up"] };
  const first = decideAlert(emptyAlertMemory(), fell, { today: TODAY, compareInterval: 30 });
  assert.equal(first.raise, true);
  const second = decideAlert(first.memory, rose, { today: TODAY, compareInterval: 30 });
  assert.equal(second.raise, true);
  // The same fall again within the window is held back.
  const again = { ...fell, date: "10:09", score: 51 };
  assert.equal(decideAlert(second.memory, again, { today: TODAY, compareInterval: 30 }).raise, false);
});

test("decideAlert: a memory saved with the old kind names holds back both directions", () => {
  const saved = memory([{ minute: "10:00", level: "L2", kinds: ["fastMove", "acceleration"] }]);
  const rose = { ...result("10:05", 50, "L2", ["急拉"]), kinds: ["fast_up", "accel_up"] };
  const out = decideAlert(saved, rose, { today: TODAY, compareInterval: 30 });
  assert.equal(out.raise, false);
  assert.deepEqual(out.memory.alerts[0].kinds, ["fast_up", "fast_down", "accel_up", "accel_down"]);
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
    ["new kind", memory([l2]), result("10:05", 61, "L2", [VOLUME, "急拉"]), 30, true, [l2, { minute: "10:05", level: "L2", kinds: ["volume", "fast_up"] }]],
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
