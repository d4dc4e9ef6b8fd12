// The price-alert rules run in Node: limits by board, crossings once per local day, the saved
// shapes read back.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  addPriceRule,
  checkPriceAlerts,
  emptyPriceMemory,
  limitPercent,
  limitPrices,
  priceMemoryFrom,
  priceRulesFrom,
} from "../../ui/price_alerts.js";

const TODAY = "2026-12-16";

test("limitPercent by board and ST name; limit prices to the cent", () => {
  const rows = [
    ["600519", "贵州茅台", 10],
    ["000001", "平安银行", 10],
    ["002594", "比亚迪", 10],
    ["300750", "宁德时代", 20],
    ["301236", "软通动力", 20],
    ["688981", "中芯国际", 20],
    ["689009", "九号公司", 20],
    ["920001", "纬达光电", 30],
    ["830799", "艾融软件", 30],
    ["430047", "诺思兰德", 30],
    ["600666", "*ST奥瑞", 5],
    ["000004", "ST国华", 5],
    ["300023", "ST宝德", 20], // ChiNext keeps 20 % for ST names
    ["688086", "*ST紫晶", 20],
  ];
  for (const [code, name, pct] of rows) {
    assert.equal(limitPercent(code, name), pct, code + " " + name);
  }
  assert.deepEqual(limitPrices(10, 10), { up: 11, down: 9 });
  // 12.35 × 1.1 = 13.585 rounds half up to 13.59; × 0.9 = 11.115 to 11.12.
  assert.deepEqual(limitPrices(12.35, 10), { up: 13.59, down: 11.12 });
  assert.deepEqual(limitPrices(3.33, 5), { up: 3.5, down: 3.16 });
  assert.equal(limitPrices(0, 10), null);
  assert.equal(limitPrices(null, 10), null);
});

// Scripted scans of one stock: each step's quote and the texts fired.
function run(rules, stock, steps, memory = emptyPriceMemory()) {
  const out = [];
  for (const [quote, day = TODAY] of steps) {
    const r = checkPriceAlerts(rules, memory, quote, stock, day);
    memory = r.memory;
    out.push(r.fired.map((f) => f.text));
  }
  return { fired: out, memory };
}

const PINGAN = { code: "000001", name: "平安银行" };

test("price at or above / at or below: once per crossing, again after it re-arms", () => {
  const rules = [
    { kind: "price_above", value: 12 },
    { kind: "price_below", value: 11 },
  ];
  const q = (price) => [{ price, prevClose: 11.5 }];
  const { fired } = run(rules, PINGAN, [q(11.9), q(12), q(12.3), q(11.95), q(12.01), q(10.99)]);
  assert.deepEqual(fired, [
    [],
    ["价格 ≥ 12.00：现价 12.00"],
    [], // still above: the same crossing
    [], // below again: re-armed
    ["价格 ≥ 12.00：现价 12.01"],
    ["价格 ≤ 11.00：现价 10.99"],
  ]);
});

test("day change against the previous close; no previous close: nothing known", () => {
  const rules = [
    { kind: "change_above", value: 5 },
    { kind: "change_below", value: -3 },
  ];
  const { fired } = run(rules, PINGAN, [
    [{ price: 10.49, prevClose: 10 }],
    [{ price: 10.5, prevClose: 10 }],
    [{ price: 10.6, prevClose: null }], // unknown: the rule keeps its state
    [{ price: 10.55, prevClose: 10 }],
    [{ price: 9.7, prevClose: 10 }],
  ]);
  assert.deepEqual(fired, [[], ["涨跌幅 ≥ 5%：涨跌幅 +5.00%，现价 10.50"], [], [], ["涨跌幅 ≤ -3%：涨跌幅 -3.00%，现价 9.70"]]);
});

test("touching the daily limit by board, ST by name", () => {
  const rows = [
    // [stock, prevClose, price just below the limit up, limit up, limit down, fired texts]
    [PINGAN, 10, 10.99, 11, 9, ["触及涨停：涨停价 11.00（10% 限制）", "触及跌停：跌停价 9.00（10% 限制）"]],
    [{ code: "300750", name: "宁德时代" }, 250, 299.99, 300, 200, ["触及涨停：涨停价 300.00（20% 限制）", "触及跌停：跌停价 200.00（20% 限制）"]],
    [{ code: "688981", name: "中芯国际" }, 90, 107.99, 108, 72, ["触及涨停：涨停价 108.00（20% 限制）", "触及跌停：跌停价 72.00（20% 限制）"]],
    [{ code: "920001", name: "纬达光电" }, 20, 25.99, 26, 14, ["触及涨停：涨停价 26.00（30% 限制）", "触及跌停：跌停价 14.00（30% 限制）"]],
    [{ code: "600666", name: "*ST奥瑞" }, 3.33, 3.49, 3.5, 3.16, ["触及涨停：涨停价 3.50（5% 限制）", "触及跌停：跌停价 3.16（5% 限制）"]],
  ];
  const rules = [{ kind: "limit_up" }, { kind: "limit_down" }];
  for (const [stock, prevClose, below, up, down, texts] of rows) {
    const { fired } = run(rules, stock, [
      [{ price: below, prevClose }],
      [{ price: up, prevClose }],
      [{ price: up, prevClose }], // sealed: the same crossing
      [{ price: down, prevClose }],
    ]);
    assert.deepEqual(fired, [[], [texts[0]], [], [texts[1]]], stock.code);
  }
});

test("a new local day fires again for a condition that still holds; no price: nothing", () => {
  const rules = [{ kind: "price_above", value: 12 }];
  const { fired } = run(rules, PINGAN, [
    [{ price: 12.5, prevClose: 12 }],
    [{ price: 12.6, prevClose: 12 }],
    [{ price: 12.6, prevClose: 12 }, "2026-12-17"],
    [{ price: null, prevClose: 12 }, "2026-12-17"],
    [null, "2026-12-17"],
  ]);
  assert.deepEqual(fired, [["价格 ≥ 12.00：现价 12.50"], [], ["价格 ≥ 12.00：现价 12.60"], [], []]);
});

test("saved rules and memories read back; bad ones are dropped", () => {
  const rules = [
    { kind: "price_above", value: 12 },
    { kind: "price_above", value: 12 }, // twice: once
    { kind: "price_below", value: -1 }, // not a price
    { kind: "change_above", value: 250 }, // beyond any limit
    { kind: "change_below", value: "3" }, // not a number
    { kind: "limit_up", value: 99 }, // the value means nothing here
    { kind: "explode" },
    null,
  ];
  assert.deepEqual(priceRulesFrom(rules), [{ kind: "price_above", value: 12 }, { kind: "limit_up" }]);
  assert.deepEqual(priceRulesFrom(undefined), []);
  assert.deepEqual(priceRulesFrom(JSON.parse(JSON.stringify(priceRulesFrom(rules)))), priceRulesFrom(rules));
  assert.deepEqual(priceMemoryFrom({ day: "x", beyond: ["limit_up", 3, "limit_up"] }), {
    day: "",
    beyond: ["limit_up"],
  });
  assert.deepEqual(priceMemoryFrom(undefined), emptyPriceMemory());
});

test("addPriceRule: checks the value and refuses a rule twice", () => {
  const first = addPriceRule([], { kind: "price_above", value: 12 });
  assert.deepEqual(first, { rules: [{ kind: "price_above", value: 12 }] });
  assert.deepEqual(addPriceRule(first.rules, { kind: "price_above", value: 12 }), { error: "该提醒已存在" });
  assert.deepEqual(addPriceRule([], { kind: "price_below", value: 0 }), { error: "请输入大于 0 的价格" });
  assert.deepEqual(addPriceRule([], { kind: "change_above", value: NaN }), {
    error: "请输入 -100 到 100 之间的涨跌幅",
  });
});
