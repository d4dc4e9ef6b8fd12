// Alert rule: whether a triggered detect_track result raises an alert (history row, notification,
// tone) for its stock. An event raises once; it raises again only when it grows (a higher level)
// or changes (a trigger kind not seen within the window). Pure: values in, values out; the page
// keeps one memory per stock, and the alert-quality benchmark imports this module too.
// Window used when the compare interval sent with the call is not a whole number of minutes >= 1.
const DEFAULT_ALERT_WINDOW_MIN = 10;
const ALERT_LEVEL_RANK = { L1: 1, L2: 2, L3: 3 };
// Trigger kinds as the native half names them in `latest.kinds`, in their fixed order. A rise
// and a fall are kinds of their own, so a sharp reversal within the window raises.
const ALERT_KIND_NAMES = [
  "volume",
  "fast_up",
  "fast_down",
  "accel_up",
  "accel_down",
  "drop_from_high",
];
// Only for what was saved or answered before the native half named its kinds: the kind names
// alert memories were saved with, and the words of the reason texts that carried them.
const LEGACY_KIND_NAMES = {
  volume: ["volume"],
  fastMove: ["fast_up", "fast_down"],
  acceleration: ["accel_up", "accel_down"],
  dropFromHigh: ["drop_from_high"],
};
const LEGACY_KIND_WORDS = [
  ["volume", ["爆量", "明显放量"]],
  ["fast_up", ["急拉"]],
  ["fast_down", ["急跌"]],
  ["accel_up", ["涨幅扩大"]],
  ["accel_down", ["跌幅扩大"]],
  ["drop_from_high", ["从最高点回落"]],
];

// Known kind names of a list (current or saved before), in the fixed order, each once.
function knownKinds(names) {
  const wanted = new Set();
  for (const name of Array.isArray(names) ? names : []) {
    if (ALERT_KIND_NAMES.includes(name)) {
      wanted.add(name);
    } else if (Object.prototype.hasOwnProperty.call(LEGACY_KIND_NAMES, name)) {
      LEGACY_KIND_NAMES[name].forEach((k) => wanted.add(k));
    }
  }
  return ALERT_KIND_NAMES.filter((kind) => wanted.has(kind));
}

export function emptyAlertMemory() {
  return { day: "", alerts: [], lastKey: "" };
}

// The kinds of a triggered result: its `kinds` when the answer names them, else (an answer of an
// older native half) read from the words of its reasons.
export function alertKinds(latest) {
  const v = latest !== null && typeof latest === "object" ? latest : {};
  if (Array.isArray(v.kinds)) {
    return knownKinds(v.kinds);
  }
  const texts = Array.isArray(v.reasons) ? v.reasons.filter((r) => typeof r === "string") : [];
  return LEGACY_KIND_WORDS.filter(([, words]) =>
    texts.some((text) => words.some((word) => text.includes(word))),
  ).map(([kind]) => kind);
}

// The identity of one result: minute, score and level. The score is written in its shortest
// form (72.5, 80), as String() does.
export function alertKeyOf(latest) {
  return String(latest.date ?? "") + "-" + String(latest.score) + "-" + String(latest.level);
}

// "HH:MM" -> minutes since midnight, or null for anything else.
export function clockMinutes(text) {
  const m = typeof text === "string" ? /^(\d{2}):(\d{2})$/.exec(text) : null;
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) {
    return null;
  }
  return Number(m[1]) * 60 + Number(m[2]);
}

function alertWindowMinutes(compareInterval) {
  return Number.isInteger(compareInterval) && compareInterval >= 1
    ? compareInterval
    : DEFAULT_ALERT_WINDOW_MIN;
}

export function levelRank(level) {
  return Object.prototype.hasOwnProperty.call(ALERT_LEVEL_RANK, level)
    ? ALERT_LEVEL_RANK[level]
    : 0;
}

// A memory with every member of its type (from storage or a caller); bad alerts are dropped.
export function alertMemoryFrom(value) {
  const v = value !== null && typeof value === "object" ? value : {};
  const day = typeof v.day === "string" && /^\d{4}-\d{2}-\d{2}$/.test(v.day) ? v.day : "";
  const alerts = [];
  for (const a of Array.isArray(v.alerts) ? v.alerts : []) {
    if (a === null || typeof a !== "object" || clockMinutes(a.minute) === null) {
      continue;
    }
    if (levelRank(a.level) === 0 || !Array.isArray(a.kinds)) {
      continue;
    }
    const kinds = knownKinds(a.kinds);
    alerts.push({ minute: a.minute, level: a.level, kinds });
  }
  return { day, alerts, lastKey: typeof v.lastKey === "string" ? v.lastKey : "" };
}

// memory: the stock's {day, alerts, lastKey}; latest: detect_track's `latest`; options:
// {today: "YYYY-MM-DD" (local), compareInterval: the value sent with the call}.
// Returns {raise, memory}; the inputs are left as they were.
export function decideAlert(memory, latest, options) {
  const prior = alertMemoryFrom(memory);
  const opts = options !== null && typeof options === "object" ? options : {};
  const today = typeof opts.today === "string" ? opts.today : "";
  if (latest === null || typeof latest !== "object" || latest.triggered !== true) {
    return { raise: false, memory: prior };
  }
  const span = alertWindowMinutes(opts.compareInterval);
  const minute = clockMinutes(latest.date);
  // Alerts still holding this result back: today's, less than the window before it. An alert
  // stamped later than this result (an answer older than the last one) holds it back as well.
  // Minutes are clock minutes; the lunch break is not skipped.
  const recent =
    prior.day !== today || minute === null
      ? []
      : prior.alerts.filter((a) => minute - clockMinutes(a.minute) < span);
  const key = alertKeyOf(latest);
  if (key === prior.lastKey) {
    return { raise: false, memory: { day: today, alerts: recent, lastKey: prior.lastKey } };
  }
  const level = levelRank(latest.level) > 0 ? latest.level : "L1";
  const kinds = alertKinds(latest);
  const higher = recent.every((a) => levelRank(level) > levelRank(a.level));
  const seen = new Set(recent.flatMap((a) => a.kinds));
  const newKind = kinds.some((kind) => !seen.has(kind));
  if (!higher && !newKind) {
    return { raise: false, memory: { day: today, alerts: recent, lastKey: prior.lastKey } };
  }
  const raised = minute === null ? recent : [...recent, { minute: latest.date, level, kinds }];
  return { raise: true, memory: { day: today, alerts: raised, lastKey: key } };
}
