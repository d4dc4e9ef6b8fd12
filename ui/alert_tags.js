// Short tags for the trigger kinds of an alert (量/拉升/急跌/加速/回落/价格), shown beside the
// level badge so that a row says what set it off, and the badge of a row without a level.
// Pure: values in, values out.

const KIND_TAGS = [
  ["volume", "量"],
  ["fast_up", "拉升"],
  ["fast_down", "急跌"],
  ["accel_up", "加速"],
  ["accel_down", "加速"],
  ["drop_from_high", "回落"],
  ["price", "价格"],
];
// Answers and rows saved before `kinds` existed carry only the reason texts.
const REASON_WORDS = [
  ["volume", ["爆量", "明显放量"]],
  ["fast_up", ["急拉"]],
  ["fast_down", ["急跌"]],
  ["accel_up", ["涨幅扩大"]],
  ["accel_down", ["跌幅扩大"]],
  ["drop_from_high", ["从最高点回落"]],
];

// The kinds of a result or row: its `kinds` when it has them, else read from its reasons
// (an array of texts, or the history's joined text).
export function kindsOf(kinds, reasons) {
  if (Array.isArray(kinds)) {
    return kinds.filter((k) => typeof k === "string");
  }
  const texts = Array.isArray(reasons) ? reasons : [reasons];
  const words = texts.filter((t) => typeof t === "string").join(" ");
  return REASON_WORDS.filter(([, list]) => list.some((w) => words.includes(w))).map(([k]) => k);
}

// [{kind, text}] in the fixed order, one tag per text (加速 once for both directions); unknown
// kinds are left out.
export function kindTags(kinds) {
  const have = new Set(Array.isArray(kinds) ? kinds : []);
  const out = [];
  const texts = new Set();
  for (const [kind, text] of KIND_TAGS) {
    if (have.has(kind) && !texts.has(text)) {
      texts.add(text);
      out.push({ kind, text });
    }
  }
  return out;
}

// The level badge of a table row: {text, level, direction}. A row that raised nothing (no level
// label) reads "未触发" with neither level colour nor direction mark; the product's name is
// never a badge.
export function levelBadge(levelLabel, level, direction) {
  const label = typeof levelLabel === "string" ? levelLabel.trim() : "";
  if (label === "" || level === "NONE") {
    return { text: "未触发", level: "", direction: "" };
  }
  return {
    text: label,
    level: typeof level === "string" ? level : "",
    direction: direction === "DOWN" ? "DOWN" : direction === "UP" ? "UP" : "",
  };
}
