// Alert rule: whether a triggered detect_track result raises an alert (history row, notification,
// tone) for its stock. An event raises once; it raises again only when it grows (a higher level)
// or changes (a trigger kind not seen within the window). Pure: values in, values out; the page
// keeps one memory per stock, and the alert-quality benchmark imports this module too.
// Window used when the compare interval sent with the call is not a whole number of minutes >= 1.
const DEFAULT_ALERT_WINDOW_MIN = 10;
const ALERT_LEVEL_RANK = { L1: 1, L2: 2, L3: 3 };
// Trigger kinds, told apart by the words of the native half's reason texts.
const ALERT_KIND_WORDS = [
  ["volume", ["爆量", "明显放量"]],
  ["fastMove", ["急拉", "急跌"]],
  ["acceleration", ["涨幅扩大", "跌幅扩大"]],
  ["dropFromHigh", ["从最高点回落"]],
];
const ALERT_KIND_NAMES = ALERT_KIND_WORDS.map(([kind]) => kind);

export function emptyAlertMemory() {
  return { day: "", alerts: [], lastKey: "" };
}

// Kind names carried by a result's reason texts, in a fixed order, each once.
export function alertKinds(reasons) {
  const texts = Array.isArray(reasons) ? reasons.filter((r) => typeof r === "string") : [];
  return ALERT_KIND_WORDS.filter(([, words]) =>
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
    const kinds = ALERT_KIND_NAMES.filter((kind) => a.kinds.includes(kind));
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
  const kinds = alertKinds(latest.reasons);
  const higher = recent.every((a) => levelRank(level) > levelRank(a.level));
  const seen = new Set(recent.flatMap((a) => a.kinds));
  const newKind = kinds.some((kind) => !seen.has(kind));
  if (!higher && !newKind) {
    return { raise: false, memory: { day: today, alerts: recent, lastKey: prior.lastKey } };
  }
  const raised = minute === null ? recent : [...recent, { minute: latest.date, level, kinds }];
  return { raise: true, memory: { day: today, alerts: raised, lastKey: key } };
}
