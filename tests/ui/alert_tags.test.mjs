// Trigger-kind tags and the level badge, in Node.
import { test } from "node:test";
import assert from "node:assert/strict";
import { kindTags, kindsOf, levelBadge } from "../../ui/alert_tags.js";

test("kindTags: fixed order, one 加速 for both directions, unknown kinds left out", () => {
  const rows = [
    [["volume"], ["量"]],
    [["drop_from_high", "volume"], ["量", "回落"]],
    [["accel_down", "fast_down", "accel_up"], ["急跌", "加速"]],
    [["fast_up", "price", "bogus"], ["拉升", "价格"]],
    [[], []],
    [undefined, []],
  ];
  for (const [kinds, texts] of rows) {
    assert.deepEqual(kindTags(kinds).map((t) => t.text), texts, JSON.stringify(kinds));
  }
});

test("kindsOf: `kinds` when present, else the reason words (an array or the joined text)", () => {
  assert.deepEqual(kindsOf(["fast_down"], ["爆量"]), ["fast_down"]);
  assert.deepEqual(kindsOf([], ["爆量"]), []); // `kinds` says nothing triggered
  assert.deepEqual(kindsOf(undefined, ["从最高点回落 3.1%，追高风险大", "明显放量：10:31"]), [
    "volume",
    "drop_from_high",
  ]);
  assert.deepEqual(kindsOf(undefined, "10:00→10:05 急拉 2.1%；涨幅扩大 1.5%"), ["fast_up", "accel_up"]);
  assert.deepEqual(kindsOf(undefined, undefined), []);
});

test("levelBadge: no label reads 未触发 without colour or direction; labels are kept", () => {
  assert.deepEqual(levelBadge("", "NONE", "UP"), { text: "未触发", level: "", direction: "" });
  assert.deepEqual(levelBadge(undefined, undefined, "DOWN"), { text: "未触发", level: "", direction: "" });
  assert.deepEqual(levelBadge("爆量", "L3", "DOWN"), { text: "爆量", level: "L3", direction: "DOWN" });
  assert.deepEqual(levelBadge("明显放量", "L2", "UP"), { text: "明显放量", level: "L2", direction: "UP" });
});
