// Saved state: the page's durable record (settings, the watched stocks with their alert
// memories, alert history, whether monitoring runs) and its one JSON document, written through
// storage.js. Reading checks the type of every saved value where it is read, so whatever storage
// holds, start-up goes on; a bad entry is dropped, never drawn. What a scan finds out about a
// stock is running state of the monitor and never saved. The parse and serialise functions are
// pure.
import { APP_CONFIG } from "./config.js";
import { alertMemoryFrom, emptyAlertMemory } from "./alert_rule.js";
import { readPageState, writePageState } from "./storage.js";
import { isFiniteNumber, isPlainObject, isText, joinReasons, textOrEmpty } from "./values.js";

const MONITOR_MODES = ["smart", "always"];

// The durable record. Only saveState() mirrors it into storage.
export const state = {
  // The settings fields' values as text, kept up to date by their input events, so saving
  // never reads the page.
  settings: { preset: "balanced", monitorSec: "60", monitorMode: "smart", compareInterval: "30" },
  watchlist: new Map(), // code -> {code, name, alertMemory}, insertion order
  alertHistory: [], // newest first, at most APP_CONFIG.MONITOR.MAX_HISTORY_ENTRIES
  // Whether the monitor runs, as the monitor last reported it; saved unless a hold stands.
  monitoringOn: false,
  // The monitoringOn flag as last written to (or read from) storage.
  savedMonitoringOn: false,
  // While a blocked account holds the page: the flag as saved before the block. Passes that end
  // behind the blocked gate write this, not "off", so a restart still resumes the user's choice.
  monitoringHold: null,
};

// One alert-history row from a raised result. `detectTime` is the display time of raising.
export function alertHistoryRow(item, latest, detectTime) {
  return {
    detectTime,
    name: item.name,
    code: item.code,
    alertTime: isText(latest.date) && latest.date ? latest.date : "-",
    score: isFiniteNumber(latest.score) ? latest.score : null,
    volRatio: isFiniteNumber(latest.vol_ratio) ? latest.vol_ratio : null,
    level: isText(latest.level) && latest.level ? latest.level : "NONE",
    levelLabel: isText(latest.level_label) ? latest.level_label : "",
    direction: isText(latest.direction) ? latest.direction : "",
    reasons: joinReasons(latest.reasons),
  };
}

const HISTORY_TEXT_KEYS = [
  "detectTime",
  "name",
  "code",
  "alertTime",
  "level",
  "levelLabel",
  "direction",
  "reasons",
];
const HISTORY_NUMBER_KEYS = ["score", "volRatio"];

// A saved history row with every member of its type, or null. A missing member (or a null
// number, which is how JSON writes a missing score) takes its empty value; a member of another
// type drops the row.
export function historyRowFrom(row) {
  if (!isPlainObject(row)) {
    return null;
  }
  const clean = {};
  for (const key of HISTORY_TEXT_KEYS) {
    const value = row[key];
    if (value === undefined) {
      clean[key] = "";
    } else if (isText(value)) {
      clean[key] = value;
    } else {
      return null;
    }
  }
  for (const key of HISTORY_NUMBER_KEYS) {
    const value = row[key];
    if (value === undefined || value === null) {
      clean[key] = null;
    } else if (isFiniteNumber(value)) {
      clean[key] = value;
    } else {
      return null;
    }
  }
  // Keep the saved member order whatever order the stored row had.
  return {
    detectTime: clean.detectTime,
    name: clean.name,
    code: clean.code,
    alertTime: clean.alertTime,
    score: clean.score,
    volRatio: clean.volRatio,
    level: clean.level,
    levelLabel: clean.levelLabel,
    direction: clean.direction,
    reasons: clean.reasons,
  };
}

// The saved document's text, members in their fixed order.
export function serializeState(s, monitoringOn) {
  return JSON.stringify({
    settings: {
      preset: s.settings.preset,
      monitorSec: s.settings.monitorSec,
      monitorMode: s.settings.monitorMode,
      compareInterval: s.settings.compareInterval,
    },
    watchlist: [...s.watchlist.values()].map((item) => ({
      code: item.code,
      name: item.name,
      lastAlertKey: item.alertMemory.lastKey,
      alertMemory: { day: item.alertMemory.day, alerts: item.alertMemory.alerts },
    })),
    alertHistory: s.alertHistory,
    monitoringOn: monitoringOn,
  });
}

// The saved document's text -> {settings, watchlist, alertHistory, monitoringOn}, or null when
// there is none or it is not a JSON object. `defaults` holds the settings used for missing or
// empty values and `maxHistory`.
export function parseSavedState(raw, defaults) {
  if (!isText(raw)) {
    return null;
  }
  let doc;
  try {
    doc = JSON.parse(raw);
  } catch (err) {
    return null; // unreadable: start as on a first run; the next save overwrites it
  }
  if (!isPlainObject(doc)) {
    return null;
  }

  const settings = { ...defaults.settings };
  if (isPlainObject(doc.settings)) {
    const s = doc.settings;
    // A preset name that is not one of the three is taken unchanged: it is only ever sent.
    settings.preset = isText(s.preset) && s.preset ? s.preset : "balanced";
    // Number fields, saved as their text: anything that does not read as a number keeps the
    // default, as an empty value does.
    for (const key of ["monitorSec", "compareInterval"]) {
      const text = textOrEmpty(s[key]).trim();
      if (text !== "" && Number.isFinite(Number(text))) {
        settings[key] = text;
      }
    }
    if (MONITOR_MODES.includes(s.monitorMode)) {
      settings.monitorMode = s.monitorMode;
    }
  }

  // A code listed twice keeps its first position and takes the later values.
  const byCode = new Map();
  if (Array.isArray(doc.watchlist)) {
    for (const entry of doc.watchlist) {
      if (!isPlainObject(entry) || !isText(entry.code) || !entry.code) {
        continue;
      }
      const memory = isPlainObject(entry.alertMemory) ? entry.alertMemory : {};
      byCode.set(entry.code, {
        code: entry.code,
        name: isText(entry.name) && entry.name ? entry.name : entry.code,
        // State saved before the memory existed has only lastAlertKey: an empty memory that
        // still refuses the very alert raised last.
        alertMemory: alertMemoryFrom({
          day: memory.day,
          alerts: memory.alerts,
          lastKey: entry.lastAlertKey,
        }),
      });
    }
  }

  const alertHistory = Array.isArray(doc.alertHistory)
    ? doc.alertHistory
        .map(historyRowFrom)
        .filter((row) => row !== null)
        .slice(0, defaults.maxHistory)
    : [];

  return {
    settings,
    watchlist: [...byCode.values()],
    alertHistory,
    monitoringOn: doc.monitoringOn === true,
  };
}

// A watched stock's durable record.
export function newWatchItem(code, name, alertMemory) {
  return { code, name: name || code, alertMemory: alertMemory || emptyAlertMemory() };
}

// The monitor reports here whether it runs; the next save writes it.
export function noteMonitoring(on) {
  state.monitoringOn = Boolean(on);
}

// Writes the whole record. The flag is the running monitor's, unless a blocked account holds it.
export function saveState() {
  const monitoringOn = state.monitoringHold !== null ? state.monitoringHold : state.monitoringOn;
  writePageState(serializeState(state, monitoringOn));
  state.savedMonitoringOn = monitoringOn;
}

// Reads the saved state once at start into `state`; draws nothing and never switches monitoring
// on. Returns whether a saved document was read.
export function loadState() {
  const saved = parseSavedState(readPageState(), {
    settings: state.settings,
    maxHistory: APP_CONFIG.MONITOR.MAX_HISTORY_ENTRIES,
  });
  if (!saved) {
    return false;
  }
  state.settings = saved.settings;
  for (const entry of saved.watchlist) {
    state.watchlist.set(entry.code, newWatchItem(entry.code, entry.name, entry.alertMemory));
  }
  state.alertHistory = saved.alertHistory;
  state.savedMonitoringOn = saved.monitoringOn;
  return true;
}
