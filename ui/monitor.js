// Monitor loop: the trading-hours schedule, start/stop, one scan pass over the watchlist, and
// the alert step (notification, tone, history row) for the results the alert rule raises.
// It owns the running scan state (what the last pass found per stock, the latest-alerts table);
// the durable record lives in saved_state.js. The schedule functions are pure.
import { APP_CONFIG } from "./config.js";
import { alertKinds, decideAlert } from "./alert_rule.js";
import { checkPriceAlerts } from "./price_alerts.js";
import { askMarketDay, holidayHint, marketCheckDue, nextMarketCheck } from "./market_calendar.js";
import { dailyPrediction, meanHitRate, noteScannedStock } from "./daily_analysis.js";
import { errorText } from "./desktop_api.js";
import {
  renderAlertHistory,
  renderHitRate,
  renderMonitorButton,
  renderRecentAlerts,
  renderWatchlist,
  setScanBadge,
  setStatus,
  showMonitorHint,
} from "./rendering.js";
import { pushAlert, pushAlertFrom } from "./push_panel.js";
import { alertHistoryRow, muteState, noteMonitoring, saveState, state } from "./saved_state.js";
import { isPlainObject, joinReasons, localDate, pad2, textOrEmpty } from "./values.js";

// Browsers keep timer delays in a signed 32-bit count of milliseconds; a longer delay wraps and
// fires at once, which would turn a long interval into a tight loop against the quote services.
const MAX_TIMER_DELAY_MS = 2147483647;
const MAX_RECENT_ALERTS = 20;

// One tone per alert level; an unknown level sounds like L1.
const TONES = {
  L1: { freq: 660, duration: 0.2, peak: 0.12, type: "triangle" },
  L2: { freq: 880, duration: 0.3, peak: 0.18, type: "triangle" },
  L3: { freq: 1100, duration: 0.5, peak: 0.25, type: "sawtooth" },
};

// The running monitor. Nothing of it is saved except, through saveState(), whether it runs.
export const monitor = {
  enabled: false,
  timer: null, // the one pending one-shot timer of the loop
  scanInFlight: false,
  // What the last pass found per watched stock: code -> {latest, updatedAt}.
  results: new Map(),
  recentAlerts: [], // latest-alerts entries, newest first, at most MAX_RECENT_ALERTS
  audioCtx: null,
  // Today's market-day check: the local day it was made and its verdict (a promise while the
  // answers are awaited, so a second tick waits for the same check). Asked once a day, not saved.
  marketDay: { day: "", verdict: null },
};

// A-share sessions on the local clock, which is taken as China time. Holidays are not known
// here: the market-day check (market_calendar.js) reads them from the quote data.
export function isTradingSession(now) {
  const day = now.getDay();
  if (day === 0 || day === 6) {
    return false;
  }
  const m = now.getHours() * 60 + now.getMinutes();
  return (m >= 570 && m <= 690) || (m >= 780 && m <= 900);
}

// Minutes from now (outside a session) to the next session open.
export function minutesToNextOpen(now) {
  const day = now.getDay();
  const m = now.getHours() * 60 + now.getMinutes();
  if (day === 6 || day === 0) {
    return (day === 6 ? 2 : 1) * 1440 + 570 - m;
  }
  if (m < 570) {
    return 570 - m;
  }
  if (m >= 690 && m < 780) {
    return 780 - m;
  }
  return (day === 5 ? 3 : 1) * 1440 - m + 570;
}

// Delay before the next pass and the hint that explains it, for the interval field's value
// `baseSec`, the mode and the time `now`. minSec is the smallest interval.
export function nextDelay(baseSec, mode, now, minSec) {
  const n = Number(baseSec);
  const sec = Math.max(minSec, n ? n : 60); // "", 0, NaN: 60
  if (mode === "always") {
    return { ms: sec * 1000, hint: modeHint(mode, baseSec, minSec) };
  }
  if (isTradingSession(now)) {
    return { ms: sec * 1000, hint: "交易时段：每 " + sec + " 秒" };
  }
  // Never wait less than five minutes off hours, so a tick just before an open cannot spin.
  const offSec = Math.max(minutesToNextOpen(now) * 60, 300);
  const resume = new Date(now.getTime() + offSec * 1000);
  const at = resume.getHours() + ":" + pad2(resume.getMinutes());
  return { ms: offSec * 1000, hint: "非交易时段，" + at + " 自动恢复扫描" };
}

// The hint of a mode while the monitor is off (at start, restored from the saved settings, and
// when the mode changes): what pressing 开始监控 will do.
export function modeHint(mode, baseSec, minSec) {
  const n = Number(baseSec);
  const sec = Math.max(minSec, n ? n : 60);
  return mode === "always"
    ? "固定频率扫描：每 " + sec + " 秒"
    : "智能扫描：交易时段正常频率，非交易时段自动降频";
}

// Shows the mode's hint unless the running monitor shows its own.
export function showModeHint() {
  if (!monitor.enabled) {
    const s = state.settings;
    showMonitorHint(modeHint(s.monitorMode, s.monitorSec, APP_CONFIG.MONITOR.MIN_INTERVAL_SEC));
  }
}

export function clampTimerDelay(ms) {
  if (!(ms > 0)) {
    return 0;
  }
  return Math.min(ms, MAX_TIMER_DELAY_MS);
}

// The delay for the current settings and clock; shows its hint under the toolbar.
export function computeNextDelayMs(baseSec) {
  const now = new Date();
  const mode = state.settings.monitorMode;
  const { ms, hint } = nextDelay(baseSec, mode, now, APP_CONFIG.MONITOR.MIN_INTERVAL_SEC);
  showMonitorHint(hint, mode !== "always" && !isTradingSession(now) ? "closed" : "open");
  return ms;
}

// Arms the loop's one pending timer; the interval counts from the end of the previous pass.
function scheduleNextMonitorTick(immediate) {
  if (!monitor.enabled) {
    return;
  }
  armMonitorTimer(immediate ? 0 : computeNextDelayMs(state.settings.monitorSec));
}

function armMonitorTimer(delay) {
  clearTimeout(monitor.timer);
  monitor.timer = setTimeout(async () => {
    monitor.timer = null;
    if (!monitor.enabled) {
      return;
    }
    let closedUntil = null;
    try {
      closedUntil = await marketClosedUntil(new Date());
      if (closedUntil === null) {
        await scanWatchlistOnce();
      }
    } finally {
      // Re-arm even if the pass threw (say, storage full), or the loop would stop silently.
      if (closedUntil === null) {
        scheduleNextMonitorTick(false);
      } else if (monitor.enabled) {
        armMonitorTimer(closedUntil.getTime() - Date.now());
      }
    }
  }, clampTimerDelay(delay));
}

// On a market holiday (smart mode, inside a session): when to look again, with the hint shown;
// otherwise null and the pass runs. The first such tick of a day from 09:35 on asks the data.
async function marketClosedUntil(now) {
  const mode = state.settings.monitorMode;
  const inSession = isTradingSession(now);
  const today = localDate(now);
  const codes = [...state.watchlist.values()].map((item) => item.code);
  // With nothing watched there is nothing to ask about; the check waits for a watched stock.
  if (codes.length > 0 && marketCheckDue(now, today, mode, inSession, monitor.marketDay.day)) {
    monitor.marketDay = {
      day: today,
      verdict: askMarketDay((code) => window.desktopApi.minuteBars({ code }), codes, today),
    };
  }
  if (mode === "always" || !inSession || monitor.marketDay.day !== today) {
    return null;
  }
  const verdict = await monitor.marketDay.verdict;
  if (verdict.open) {
    return null;
  }
  showMonitorHint(holidayHint(verdict.dataDate), "holiday");
  return nextMarketCheck(now);
}

// Switches monitoring on (with an immediate pass) or off and redraws the button. It does not
// save: the start/stop button saves, while a resumption after sign-in must leave storage alone.
export function setMonitoring(on) {
  monitor.enabled = Boolean(on);
  noteMonitoring(monitor.enabled);
  if (monitor.enabled) {
    scheduleNextMonitorTick(true);
  } else {
    clearTimeout(monitor.timer);
    monitor.timer = null;
    showModeHint();
  }
  renderMonitorButton(monitor.enabled);
}

export function onToggleMonitor() {
  primeAudio();
  if (!monitor.enabled) {
    const sec = Number(state.settings.monitorSec);
    if (!Number.isFinite(sec) || sec < APP_CONFIG.MONITOR.MIN_INTERVAL_SEC) {
      setStatus("监控间隔建议不小于10秒", "error");
      return;
    }
    setMonitoring(true);
    setStatus("监控已启动，每 " + sec + " 秒扫描一次", "ok");
  } else {
    setMonitoring(false);
    setStatus("监控已停止", "normal");
  }
  state.monitoringHold = null; // the user's own choice replaces any held one
  saveState();
}

// One pass over a snapshot of the watchlist, one stock at a time.
export async function scanWatchlistOnce() {
  if (monitor.scanInFlight) {
    return;
  }
  const items = [...state.watchlist.values()];
  if (items.length === 0) {
    setStatus("请先添加要监控的股票", "error");
    return;
  }
  monitor.scanInFlight = true;
  try {
    const total = items.length;
    let done = 0;
    let failed = 0;
    let alerts = 0;
    setScanBadge("检测中 0/" + total, "running");
    for (let i = 0; i < total; i++) {
      const item = items[i];
      setScanBadge("检测中 " + (i + 1) + "/" + total + "：" + item.name, "running");
      const compareInterval = Number(state.settings.compareInterval);
      // A stock removed while its request was out keeps no result.
      const found = { latest: null, updatedAt: "" };
      if (state.watchlist.get(item.code) === item) {
        found.latest = monitor.results.get(item.code)?.latest ?? null;
        monitor.results.set(item.code, found);
      }
      let result;
      try {
        // The preset and the scale are read per call, so a change applies from the next scan.
        result = await window.desktopApi.detectTrack({
          code: item.code,
          name: item.name,
          compareInterval,
          preset: state.settings.preset,
          scale: state.settings.stockScale === false ? "fixed" : "stock",
          quote: true,
        });
      } catch (err) {
        found.updatedAt = "失败: " + errorText(err);
        failed++;
        continue;
      }
      try {
        done++;
        found.latest = result.latest;
        found.updatedAt = new Date().toLocaleTimeString("zh-CN", { hour12: false });
        if (found.latest.triggered === true) {
          alerts++;
          notifyIfTriggered(item, result, compareInterval);
        }
        updateRecentAlerts(result, item.name, item.code);
        // The badge counts stocks: one that fired price alerts counts once, whatever else.
        if (raisePriceAlerts(item, result) > 0 && found.latest.triggered !== true) {
          alerts++;
        }
        noteScannedStock(item);
      } catch (err) {
        // A malformed answer (say, without `latest`) counts as a failure as well.
        found.updatedAt = "失败: " + errorText(err);
        failed++;
      }
    }
    drawWatchlist();
    let text = done + " 只完成";
    if (failed > 0) {
      text += " | " + failed + " 只失败";
    }
    if (alerts > 0) {
      text += " | " + alerts + " 只预警";
    }
    setScanBadge(text, "done");
    saveState();
  } finally {
    monitor.scanInFlight = false;
  }
}

// The alert step: the alert rule decides, with the stock's memory, whether this result raises.
function notifyIfTriggered(item, result, compareInterval) {
  const latest = result ? result.latest : null;
  if (!isPlainObject(latest) || latest.triggered !== true) {
    return;
  }
  const decision = decideAlert(item.alertMemory, latest, {
    today: localDate(new Date()),
    compareInterval,
  });
  item.alertMemory = decision.memory; // saved with the watchlist, so it survives a restart
  // A muted stock's alerts still pass through its memory, so unmuting does not raise what was
  // already seen, but nothing is shown, played or written to the history.
  if (!decision.raise || muteState(item, localDate(new Date())) !== "") {
    return;
  }
  const level = latest.level || "L1";
  const label = latest.level_label || level;
  announceAlert(item, latest, level, label);
  appendAlertHistory(item, latest);
  pushAlert(pushAlertFrom(item, latest, alertKinds(latest), quotePrice(result))); // not awaited
}

// The stock's price alerts against the prices this pass brought; each rule that crossed raises
// its own alert (notification, tone, history row of kind `price`). Returns how many.
function raisePriceAlerts(item, result) {
  if (!Array.isArray(item.priceAlerts) || item.priceAlerts.length === 0) {
    return 0;
  }
  const quote = isPlainObject(result.quote) ? result.quote : {};
  const now = new Date();
  const checked = checkPriceAlerts(
    item.priceAlerts,
    item.priceMemory,
    { price: quote.price, prevClose: quote.prev_close },
    item,
    localDate(now),
  );
  item.priceMemory = checked.memory; // saved with the watchlist
  for (const { rule, text } of checked.fired) {
    const minute = isPlainObject(result.latest) ? textOrEmpty(result.latest.date) : "";
    const latest = {
      date: /^\d{2}:\d{2}$/.test(minute)
        ? minute
        : pad2(now.getHours()) + ":" + pad2(now.getMinutes()),
      score: null,
      vol_ratio: null,
      level: "PRICE",
      level_label: "价格提醒",
      direction: /_(above|up)$/.test(rule.kind) ? "UP" : "DOWN",
      reasons: [text],
      kinds: ["price"],
    };
    announceAlert(item, latest, "L2", "价格提醒");
    appendAlertHistory(item, latest);
    pushAlert(pushAlertFrom(item, latest, ["price"], quotePrice(result))); // not awaited
  }
  return checked.fired.length;
}

// The price the pass brought for the stock, or null.
function quotePrice(result) {
  const quote = result && isPlainObject(result.quote) ? result.quote : {};
  return typeof quote.price === "number" && Number.isFinite(quote.price) ? quote.price : null;
}

function appendAlertHistory(item, latest) {
  const detectTime = new Date().toLocaleString("zh-CN", { hour12: false });
  state.alertHistory.unshift(alertHistoryRow(item, latest, detectTime));
  state.alertHistory.length = Math.min(
    state.alertHistory.length,
    APP_CONFIG.MONITOR.MAX_HISTORY_ENTRIES,
  );
  renderAlertHistory(state.alertHistory);
  saveState();
}

export function announceAlert(item, latest, level, label) {
  if (!("Notification" in window) || !window.Notification) {
    return;
  }
  let permission;
  try {
    permission = window.Notification.permission;
  } catch (err) {
    return;
  }
  if (permission === "granted") {
    const reasons = Array.isArray(latest.reasons) ? latest.reasons.join(", ") : "";
    try {
      new window.Notification(label + ": " + item.name + "(" + item.code + ")", {
        // A price alert has neither score nor volume ratio: its reason says it all.
        body:
          latest.level === "PRICE"
            ? reasons
            : "评分 " + latest.score + " | 量比 " + latest.vol_ratio + " | " + reasons,
      });
    } catch (err) {
      // a notification that cannot be shown is not worth stopping the pass for
    }
    playAlertSound(level);
  } else if (permission === "default") {
    try {
      const asked = window.Notification.requestPermission();
      if (asked && typeof asked.catch === "function") {
        asked.catch(() => {});
      }
    } catch (err) {
      // a refused or failed prompt changes nothing here
    }
    playAlertSound(level);
  }
  // denied: neither shown nor played
}

// One audio context for the page, created (or resumed) inside a click when possible, since a
// web view keeps a context made outside a user gesture suspended.
function getAudioContext() {
  const Ctor = window.AudioContext || window.webkitAudioContext;
  if (!Ctor) {
    return null;
  }
  if (!monitor.audioCtx) {
    monitor.audioCtx = new Ctor();
  }
  const ctx = monitor.audioCtx;
  if (ctx.state === "suspended" && typeof ctx.resume === "function") {
    const resumed = ctx.resume();
    if (resumed && typeof resumed.catch === "function") {
      resumed.catch(() => {});
    }
  }
  return ctx;
}

export function primeAudio() {
  try {
    getAudioContext();
  } catch (err) {
    // no audio: alerts stay silent
  }
}

function playAlertSound(level) {
  const tone = TONES[level] || TONES.L1;
  try {
    const ctx = getAudioContext();
    if (!ctx) {
      return;
    }
    const t0 = ctx.currentTime;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = tone.type;
    osc.frequency.setValueAtTime(tone.freq, t0);
    // Exponential ramps cannot start from zero, hence the 0.001 floor.
    gain.gain.setValueAtTime(0.001, t0);
    gain.gain.exponentialRampToValueAtTime(tone.peak, t0 + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.001, t0 + tone.duration);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t0);
    osc.stop(t0 + tone.duration + 0.01);
  } catch (err) {
    // audio errors are ignored
  }
}

// The stock's current result in the latest-alerts table, raised or not. The entry keeps the
// code so that a click on it can open the stock's detail view.
function updateRecentAlerts(result, name, code) {
  const latest = result.latest;
  const summary = isPlainObject(result.summary) ? result.summary : {};
  const today = localDate(new Date());
  const entry = {
    name,
    code: textOrEmpty(code),
    alertTime: latest.date ? today + " " + latest.date : today,
    score: latest.score,
    volRatio: latest.vol_ratio,
    level: latest.level || "NONE",
    levelLabel: textOrEmpty(latest.level_label),
    direction: latest.direction || "",
    kinds: Array.isArray(latest.kinds) ? latest.kinds : undefined,
    prediction: summary.prediction || "-",
    predColor: summary.pred_color || "neutral",
    predConfidence: summary.pred_confidence || 0,
    predReasons: Array.isArray(summary.pred_reasons) ? summary.pred_reasons : [],
    reasons: joinReasons(latest.reasons),
  };
  const at = monitor.recentAlerts.findIndex((e) => e.name === name);
  if (at >= 0) {
    monitor.recentAlerts[at] = entry;
  } else {
    monitor.recentAlerts.unshift(entry);
  }
  monitor.recentAlerts.length = Math.min(monitor.recentAlerts.length, MAX_RECENT_ALERTS);
  renderRecentAlerts(monitor.recentAlerts, dailyPrediction, muteOf);
}

// How a stock is muted today ("always", "today" or ""), or null when it is not watched.
function muteOf(code) {
  const item = state.watchlist.get(code);
  return item ? muteState(item, localDate(new Date())) : null;
}

// 今日静音 ("today"), 静音 ("always") or undone (""), from the watchlist or an alert row. The
// stock is still scanned and shown; the choice is saved with the watchlist.
export function setStockMute(code, how) {
  const item = state.watchlist.get(code);
  if (!item) {
    return;
  }
  item.mute = how === "today" ? localDate(new Date()) : how === "always" ? "always" : "";
  drawWatchlist();
  if (monitor.recentAlerts.length > 0) {
    renderRecentAlerts(monitor.recentAlerts, dailyPrediction, muteOf);
  }
  saveState();
}

// The watchlist table's rows: each watched stock with what the last pass found.
export function watchRows() {
  return [...state.watchlist.values()].map((item) => {
    const found = monitor.results.get(item.code);
    return {
      code: item.code,
      name: item.name,
      latest: found ? found.latest : null,
      updatedAt: found ? found.updatedAt : "",
      mute: muteOf(item.code),
      priceRules: Array.isArray(item.priceAlerts) ? item.priceAlerts.length : 0,
    };
  });
}

// The watchlist table and the mean hit rate below it (the mean covers the watched stocks only).
export function drawWatchlist() {
  renderWatchlist(watchRows());
  renderHitRate(meanHitRate());
}

// A stock no longer watched: its scan result goes with it.
export function forgetStock(code) {
  monitor.results.delete(code);
}

// After a daily analysis settled: the tables that show it. The latest-alerts table keeps its
// empty-table row until its first entry.
export function redrawAnalysisViews() {
  if (monitor.recentAlerts.length > 0) {
    renderRecentAlerts(monitor.recentAlerts, dailyPrediction, muteOf);
  }
  renderHitRate(meanHitRate());
}
