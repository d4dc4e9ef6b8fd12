// Daily analysis of the watched stocks: one analyze_stock answer per stock, preset and local
// day, kept in memory only and shared by the tables (趋势研判, 回测命中率) and the detail view.
// Requests leave one at a time from a queue of their own, so a scan pass never waits for them.
// Whoever shows the answers listens through onAnalysisSettled.
import { state } from "./saved_state.js";
import { isFiniteNumber, isPlainObject, localDate, textOrEmpty } from "./values.js";

// A year of daily bars: with this many rows `recent` holds every signal of the series.
const ANALYSIS_TOP = 260;

const analysis = {
  entries: new Map(), // key -> {code, name, preset, status, result, error, promise}
  queue: [], // entries waiting to be asked, the detail view's first
  running: false,
  listeners: [], // called after each answer or failure
};

// `listener()` runs after every settled request, to redraw what shows the answers.
export function onAnalysisSettled(listener) {
  analysis.listeners.push(listener);
}

function analysisKey(code, preset, day) {
  return day + "|" + preset + "|" + code;
}

function todaysAnalysisKey(code) {
  return analysisKey(code, state.settings.preset, localDate(new Date()));
}

// Today's answer for the selected preset, or null (not asked yet, pending or failed).
function analysisFor(code) {
  const entry = analysis.entries.get(todaysAnalysisKey(code));
  return entry && entry.status === "ok" ? entry.result : null;
}

// A result the tables and charts can read without further checks, or a thrown text.
function checkedAnalysis(result) {
  if (
    !isPlainObject(result) ||
    !isPlainObject(result.latest) ||
    !isPlainObject(result.summary) ||
    !Array.isArray(result.recent)
  ) {
    throw "分析结果格式有误";
  }
  return result;
}

// Asks for a stock's analysis unless today's is already asked, and returns its promise.
// urgent: the detail view's request goes ahead of the tables' waiting ones. retry: a failed
// answer is asked again (the user opened the view); the scan loop leaves it failed for the day.
export function requestAnalysis(code, name, { urgent = false, retry = false } = {}) {
  const key = todaysAnalysisKey(code);
  const known = analysis.entries.get(key);
  if (known && !(retry && known.status === "error")) {
    const at = analysis.queue.indexOf(known);
    if (urgent && at > 0) {
      analysis.queue.splice(at, 1);
      analysis.queue.unshift(known);
    }
    return known.promise;
  }
  // Answers of earlier days are never shown again.
  const today = localDate(new Date());
  for (const old of analysis.entries.keys()) {
    if (!old.startsWith(today + "|")) {
      analysis.entries.delete(old);
    }
  }
  const entry = {
    code,
    name,
    preset: state.settings.preset,
    status: "queued",
    result: null,
  };
  entry.promise = new Promise((resolve, reject) => {
    entry.settle = (ok, value) => (ok ? resolve(value) : reject(value));
  });
  entry.promise.catch(() => {}); // a failure nobody awaits is shown in the tables as "-"
  analysis.entries.set(key, entry);
  if (urgent) {
    analysis.queue.unshift(entry);
  } else {
    analysis.queue.push(entry);
  }
  pumpAnalysisQueue();
  return entry.promise;
}

async function pumpAnalysisQueue() {
  if (analysis.running) {
    return;
  }
  analysis.running = true;
  try {
    while (analysis.queue.length > 0) {
      const entry = analysis.queue.shift();
      entry.status = "running";
      try {
        const result = await window.desktopApi.analyzeStock({
          code: entry.code,
          name: entry.name || null,
          preset: entry.preset || null,
          top: ANALYSIS_TOP,
        });
        entry.result = checkedAnalysis(result);
        entry.status = "ok";
        entry.settle(true, entry.result);
      } catch (err) {
        entry.status = "error";
        entry.settle(false, err);
      }
      for (const listener of analysis.listeners) {
        try {
          listener();
        } catch (err) {
          // the tables keep what they showed; the next scan redraws them
        }
      }
    }
  } finally {
    analysis.running = false;
  }
}

// After a stock's successful scan: its analysis for today, once.
export function noteScannedStock(item) {
  requestAnalysis(item.code, item.name);
}

// A triggered daily signal's name: its level label, or "有信号" for a signal whose volume ratio
// stayed below the first level (level NONE, no label).
export function signalLabel(latest) {
  return textOrEmpty(latest.level_label) || "有信号";
}

// The 趋势研判 cell of a stock: the daily signal of its newest bar, with the backtest hit rate
// as confidence; null until today's analysis has arrived.
export function dailyPrediction(code) {
  const result = analysisFor(code);
  if (!result) {
    return null;
  }
  const latest = result.latest;
  const on = latest.triggered === true;
  return {
    prediction: on ? signalLabel(latest) : "无信号",
    predColor: on ? "up" : "neutral",
    predConfidence: isFiniteNumber(result.summary.hit_rate) ? result.summary.hit_rate : 0,
    predReasons: on && Array.isArray(latest.reasons) ? latest.reasons : [],
  };
}

// Mean hit rate of the watched stocks whose analysis counted at least one signal (a stock
// without signals has no rate, not a rate of 0).
export function meanHitRate() {
  const rates = [];
  for (const item of state.watchlist.values()) {
    const result = analysisFor(item.code);
    const summary = result ? result.summary : null;
    if (summary && summary.total_signals > 0 && isFiniteNumber(summary.hit_rate)) {
      rates.push(summary.hit_rate);
    }
  }
  return rates.length > 0 ? rates.reduce((a, b) => a + b, 0) / rates.length : null;
}
