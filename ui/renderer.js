// Page script: calls the native half through desktopApi, keeps the watchlist, the settings and
// the alert history, runs the monitor loop and draws the tables. Every value that comes from a
// provider, the native half, storage or the account service is inserted as text, never markup.
"use strict";

const STORAGE_KEY = "vornitel-desktop-state-v1";
// Browsers keep timer delays in a signed 32-bit count of milliseconds; a longer delay wraps and
// fires at once, which would turn a long interval into a tight loop against the quote services.
const MAX_TIMER_DELAY_MS = 2147483647;
const MAX_RECENT_ALERTS = 20;
const SAVE_HINT_MS = 2000;
const BRIDGE_NOT_READY = "桌面端桥接未就绪，无法调用本地命令";

// One tone per alert level; an unknown level sounds like L1.
const TONES = {
  L1: { freq: 660, duration: 0.2, peak: 0.12, type: "triangle" },
  L2: { freq: 880, duration: 0.3, peak: 0.18, type: "triangle" },
  L3: { freq: 1100, duration: 0.5, peak: 0.25, type: "sawtooth" },
};

// DOM elements, looked up once at start.
const els = {};

// The page's one state object. Only saveState() mirrors it into storage.
const state = {
  watchlist: new Map(), // code -> {code, name, latest, updatedAt, lastAlertKey}, insertion order
  alertHistory: [], // newest first, at most MAX_HISTORY_ENTRIES
  preset: "balanced",
  watchPage: 1,
  chips: [], // the stocks behind the result chips now shown
  recentAlerts: [], // latest-alerts entries, newest first, not saved
  monitoringEnabled: false,
  scanInFlight: false,
  // The monitoringOn flag as last written to (or read from) storage.
  savedMonitoringOn: false,
};

let monitorTimer = null;
let audioCtx = null;

// ---- desktop adapter ----
// The only code that calls the shell's invoke function.

function findInvoke() {
  for (const holder of [window.__VORNITEL__, window.__VORNITEL_INTERNALS__]) {
    if (holder && typeof holder.invoke === "function") {
      return (cmd, args) => holder.invoke(cmd, args);
    }
  }
  return null;
}

async function invokeCommand(cmd, args) {
  const invoke = findInvoke();
  if (!invoke) {
    throw new Error(BRIDGE_NOT_READY);
  }
  return invoke(cmd, args);
}

// Missing, empty or zero arguments go over as null so the native defaults apply.
function orNull(value) {
  return value === undefined || value === null || value === "" || value === 0 ? null : value;
}

function installDesktopApi() {
  if (window.desktopApi) {
    return;
  }
  window.desktopApi = {
    async searchStocks({ keyword, limit } = {}) {
      const items = await invokeCommand("search_stocks", {
        keyword,
        limit: limit === undefined ? 20 : limit,
      });
      return { items: Array.isArray(items) ? items : [] };
    },
    analyzeStock(payload) {
      return invokeCommand("analyze_stock", payload);
    },
    detectTrack({ code, name, compareInterval } = {}) {
      const interval = Number(compareInterval);
      return invokeCommand("detect_track", {
        code,
        name: name ? name : null,
        compareInterval: Number.isNaN(interval) || interval === 0 ? null : interval,
      });
    },
    async autoPick(payload) {
      const p = payload || {};
      const items = await invokeCommand("auto_pick", {
        preset: orNull(p.preset),
        scoreThreshold: orNull(p.score_threshold),
        majorSpikeRatio: orNull(p.major_spike_ratio),
        confirmWindow: orNull(p.confirm_window),
        levelL1: orNull(p.level_l1),
        levelL2: orNull(p.level_l2),
        levelL3: orNull(p.level_l3),
        universeLimit: p.universeLimit || 50,
        pickTop: p.pickTop || 8,
      });
      return { items: Array.isArray(items) ? items : [] };
    },
  };
}

// Command errors arrive as plain strings, the not-ready case as an Error.
function errorText(err) {
  if (err instanceof Error) {
    return err.message;
  }
  if (typeof err === "string") {
    return err;
  }
  if (err && typeof err.message === "string") {
    return err.message;
  }
  return String(err);
}

// ---- saved state ----

function saveState() {
  const doc = {
    settings: {
      preset: state.preset,
      monitorSec: els.monitorSec.value,
      monitorMode: els.monitorMode.value,
      compareInterval: els.compareInterval.value,
    },
    watchlist: [...state.watchlist.values()].map((item) => ({
      code: item.code,
      name: item.name,
      lastAlertKey: item.lastAlertKey || "",
    })),
    alertHistory: state.alertHistory,
    monitoringOn: state.monitoringEnabled,
  };
  localStorage.setItem(STORAGE_KEY, JSON.stringify(doc));
  state.savedMonitoringOn = doc.monitoringOn;
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function textOrEmpty(value) {
  return typeof value === "string" || typeof value === "number" ? String(value) : "";
}

// Reads the saved state once at start, field by field, so one damaged member cannot stop the
// page. Returns whether monitoring was on when the state was saved; it never switches it on.
function loadState() {
  let doc;
  try {
    const raw = localStorage.getItem(STORAGE_KEY);
    if (raw === null) {
      return false;
    }
    doc = JSON.parse(raw);
  } catch (err) {
    return false; // unreadable: start as on a first run; the next save overwrites it
  }
  if (!isPlainObject(doc)) {
    return false;
  }

  if (isPlainObject(doc.settings)) {
    const s = doc.settings;
    state.preset = typeof s.preset === "string" && s.preset ? s.preset : "balanced";
    restoreField(els.monitorSec, s.monitorSec);
    restoreField(els.compareInterval, s.compareInterval);
    const mode = textOrEmpty(s.monitorMode);
    if ([...els.monitorMode.options].some((o) => o.value === mode)) {
      els.monitorMode.value = mode;
    }
  }
  renderPresetSelection();

  if (Array.isArray(doc.watchlist)) {
    for (const entry of doc.watchlist) {
      if (!isPlainObject(entry)) {
        continue;
      }
      const code = textOrEmpty(entry.code);
      if (!code) {
        continue;
      }
      // A code listed twice keeps its first position and takes the later values.
      const item = state.watchlist.get(code) || newWatchItem(code, "");
      item.name = textOrEmpty(entry.name) || code;
      item.lastAlertKey = textOrEmpty(entry.lastAlertKey);
      state.watchlist.set(code, item);
    }
  }

  if (Array.isArray(doc.alertHistory)) {
    state.alertHistory = doc.alertHistory
      .slice(0, APP_CONFIG.MONITOR.MAX_HISTORY_ENTRIES)
      .filter(isPlainObject);
  }

  state.savedMonitoringOn = doc.monitoringOn === true;
  return state.savedMonitoringOn;
}

// An empty saved value keeps the markup default.
function restoreField(input, saved) {
  const text = textOrEmpty(saved);
  if (text !== "") {
    input.value = text;
  }
}

function newWatchItem(code, name) {
  return { code, name: name || code, latest: null, updatedAt: "", lastAlertKey: "" };
}

function addStockToWatch(entry) {
  const code = entry ? textOrEmpty(entry.code) : "";
  if (!code) {
    return;
  }
  if (!state.watchlist.has(code)) {
    state.watchlist.set(code, newWatchItem(code, textOrEmpty(entry.name)));
  }
  renderWatchlist();
  saveState();
}

function removeStockFromWatch(code) {
  state.watchlist.delete(code);
  renderWatchlist();
  saveState();
}

function joinReasons(reasons) {
  return Array.isArray(reasons) && reasons.length > 0 ? reasons.slice(0, 3).join(" | ") : "-";
}

function appendAlertHistory(item, latest) {
  state.alertHistory.unshift({
    detectTime: new Date().toLocaleString("zh-CN", { hour12: false }),
    name: item.name,
    code: item.code,
    alertTime: latest.date || "-",
    score: latest.score,
    volRatio: latest.vol_ratio,
    level: latest.level || "NONE",
    levelLabel: latest.level_label || "",
    direction: latest.direction || "",
    reasons: joinReasons(latest.reasons),
  });
  state.alertHistory.length = Math.min(
    state.alertHistory.length,
    APP_CONFIG.MONITOR.MAX_HISTORY_ENTRIES,
  );
  renderAlertHistory();
  saveState();
}

function clearAlertHistory() {
  state.alertHistory = [];
  renderAlertHistory();
  saveState();
  setStatus("已清空预警历史", "ok");
}

// ---- monitor loop ----

// A-share sessions on the local clock, which is taken as China time; no holiday calendar.
function isTradingSession(now) {
  const day = now.getDay();
  if (day === 0 || day === 6) {
    return false;
  }
  const m = now.getHours() * 60 + now.getMinutes();
  return (m >= 570 && m <= 690) || (m >= 780 && m <= 900);
}

// Minutes from now (outside a session) to the next session open.
function minutesToNextOpen(now) {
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

// Delay before the next pass; also updates the hint under the toolbar.
function computeNextDelayMs(baseSec) {
  const n = Number(baseSec);
  const sec = Math.max(APP_CONFIG.MONITOR.MIN_INTERVAL_SEC, n ? n : 60); // "", 0, NaN: 60
  const now = new Date();
  if (els.monitorMode.value === "always") {
    els.monitorHint.textContent = "固定频率扫描：每 " + sec + " 秒";
    return sec * 1000;
  }
  if (isTradingSession(now)) {
    els.monitorHint.textContent = "交易时段：每 " + sec + " 秒";
    return sec * 1000;
  }
  // Never wait less than five minutes off hours, so a tick just before an open cannot spin.
  const offSec = Math.max(minutesToNextOpen(now) * 60, 300);
  const resume = new Date(now.getTime() + offSec * 1000);
  els.monitorHint.textContent =
    "非交易时段，" + resume.getHours() + ":" + pad2(resume.getMinutes()) + " 自动恢复扫描";
  return offSec * 1000;
}

function clampTimerDelay(ms) {
  if (!(ms > 0)) {
    return 0;
  }
  return Math.min(ms, MAX_TIMER_DELAY_MS);
}

// Arms the loop's one pending timer; the interval counts from the end of the previous pass.
function scheduleNextMonitorTick(immediate) {
  if (!state.monitoringEnabled) {
    return;
  }
  clearTimeout(monitorTimer);
  monitorTimer = null;
  const delay = immediate ? 0 : computeNextDelayMs(els.monitorSec.value);
  monitorTimer = setTimeout(async () => {
    monitorTimer = null;
    if (!state.monitoringEnabled) {
      return;
    }
    try {
      await scanWatchlistOnce();
    } finally {
      // Re-arm even if the pass threw (say, storage full), or the loop would stop silently.
      scheduleNextMonitorTick(false);
    }
  }, clampTimerDelay(delay));
}

// Switches monitoring on (with an immediate pass) or off and redraws the button. It does not
// save: the start/stop button saves, while a resumption after sign-in must leave storage alone.
function setMonitoring(on) {
  state.monitoringEnabled = Boolean(on);
  if (state.monitoringEnabled) {
    scheduleNextMonitorTick(true);
  } else {
    clearTimeout(monitorTimer);
    monitorTimer = null;
  }
  renderMonitorButton();
}

function onToggleMonitor() {
  primeAudio();
  if (!state.monitoringEnabled) {
    const sec = Number(els.monitorSec.value);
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
  saveState();
}

// One pass over a snapshot of the watchlist, one stock at a time.
async function scanWatchlistOnce() {
  if (state.scanInFlight) {
    return;
  }
  const items = [...state.watchlist.values()];
  if (items.length === 0) {
    setStatus("请先添加要监控的股票", "error");
    return;
  }
  state.scanInFlight = true;
  try {
    const total = items.length;
    let done = 0;
    let failed = 0;
    let alerts = 0;
    setScanBadge("检测中 0/" + total, "running");
    for (let i = 0; i < total; i++) {
      const item = items[i];
      setScanBadge("检测中 " + (i + 1) + "/" + total + "：" + item.name, "running");
      let result;
      try {
        result = await window.desktopApi.detectTrack({
          code: item.code,
          name: item.name,
          compareInterval: Number(els.compareInterval.value),
        });
      } catch (err) {
        item.updatedAt = "失败: " + errorText(err);
        failed++;
        continue;
      }
      try {
        done++;
        item.latest = result.latest;
        item.updatedAt = new Date().toLocaleTimeString("zh-CN", { hour12: false });
        if (item.latest.triggered === true) {
          alerts++;
          notifyIfTriggered(item, result);
        }
        updateRecentAlerts(result, item.name);
      } catch (err) {
        // A malformed answer (say, without `latest`) counts as a failure as well.
        item.updatedAt = "失败: " + errorText(err);
        failed++;
      }
    }
    renderWatchlist();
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
    state.scanInFlight = false;
  }
}

// The score is written in its shortest form (72.5, 80), as String() does.
function alertKeyOf(latest) {
  return String(latest.date ?? "") + "-" + String(latest.score) + "-" + String(latest.level);
}

function notifyIfTriggered(item, result) {
  const latest = result ? result.latest : null;
  if (!latest || latest.triggered !== true) {
    return;
  }
  const key = alertKeyOf(latest);
  if (key === item.lastAlertKey) {
    return; // saved with the watchlist, so a restart does not raise it again
  }
  item.lastAlertKey = key;
  const level = latest.level || "L1";
  const label = latest.level_label || "Vornitel";
  announceAlert(item, latest, level, label);
  appendAlertHistory(item, latest);
}

function announceAlert(item, latest, level, label) {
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
        body: "评分 " + latest.score + " | 量比 " + latest.vol_ratio + " | " + reasons,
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
  if (!audioCtx) {
    audioCtx = new Ctor();
  }
  if (audioCtx.state === "suspended" && typeof audioCtx.resume === "function") {
    const resumed = audioCtx.resume();
    if (resumed && typeof resumed.catch === "function") {
      resumed.catch(() => {});
    }
  }
  return audioCtx;
}

function primeAudio() {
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

function updateRecentAlerts(result, name) {
  const latest = result.latest;
  const summary = isPlainObject(result.summary) ? result.summary : {};
  const today = localDate(new Date());
  const entry = {
    name,
    alertTime: latest.date ? today + " " + latest.date : today,
    score: latest.score,
    volRatio: latest.vol_ratio,
    level: latest.level || "NONE",
    levelLabel: latest.level_label || "Vornitel",
    direction: latest.direction || "",
    prediction: summary.prediction || "-",
    predColor: summary.pred_color || "neutral",
    predConfidence: summary.pred_confidence || 0,
    predReasons: Array.isArray(summary.pred_reasons) ? summary.pred_reasons : [],
    reasons: joinReasons(latest.reasons),
  };
  const at = state.recentAlerts.findIndex((e) => e.name === name);
  if (at >= 0) {
    state.recentAlerts[at] = entry;
  } else {
    state.recentAlerts.unshift(entry);
  }
  state.recentAlerts.length = Math.min(state.recentAlerts.length, MAX_RECENT_ALERTS);
  renderRecentAlerts();
}

// ---- rendering ----

function pad2(n) {
  return String(n).padStart(2, "0");
}

function localDate(d) {
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
}

// Creates an element whose content is plain text.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = String(text);
  }
  return node;
}

function cell(text, className) {
  return el("td", className, text);
}

function emptyRow(text, columns) {
  const tr = el("tr", "empty-row");
  const td = cell(text);
  td.colSpan = columns;
  tr.append(td);
  return tr;
}

function valueOrDash(value) {
  return value === undefined || value === null || value === "" ? "-" : String(value);
}

// Level colour class; anything that is not a plain word (say, from damaged storage) gets none.
function levelClass(level) {
  const text = typeof level === "string" ? level : "";
  return /^[A-Za-z0-9]+$/.test(text) ? "level-" + text.toLowerCase() : "";
}

function directionMark(direction) {
  return direction === "DOWN" ? "↓跌" : "↑涨";
}

function directionClass(direction) {
  return direction === "DOWN" ? "dir-down" : "dir-up";
}

function setStatus(text, type = "normal") {
  els.status.textContent = text;
  els.status.dataset.type = type;
}

function setScanBadge(text, look) {
  els.scanStatus.textContent = text;
  els.scanStatus.dataset.state = look;
}

function renderMonitorButton() {
  const on = state.monitoringEnabled;
  els.toggleMonitorBtn.textContent = on ? "停止监控" : "开始监控";
  els.toggleMonitorBtn.classList.toggle("primary", !on);
  els.toggleMonitorBtn.classList.toggle("ghost", on);
  els.pulseDot.classList.toggle("live", on);
}

function renderWatchlist() {
  const items = [...state.watchlist.values()];
  const size = APP_CONFIG.MONITOR.PAGE_SIZE;
  const pages = Math.max(1, Math.ceil(items.length / size));
  if (state.watchPage > pages) {
    state.watchPage = pages;
  }
  els.watchlistCount.textContent = items.length > 0 ? items.length + " 只" : "";
  els.watchlistBody.replaceChildren();
  if (items.length === 0) {
    els.watchlistBody.append(emptyRow("暂无监控股票，请先搜索添加", 7));
    renderPagination(1);
    return;
  }
  const start = (state.watchPage - 1) * size;
  for (const item of items.slice(start, start + size)) {
    const latest = isPlainObject(item.latest) ? item.latest : null;
    const tr = el("tr");
    tr.dataset.code = item.code;
    tr.append(cell(item.name + " (" + item.code + ")", "stock-cell"));

    let stateText = "未扫描";
    let stateClass = "watch-state state-idle";
    if (latest) {
      stateText = latest.triggered === true ? "触发预警" : "未触发";
      stateClass = latest.triggered === true ? "watch-state state-hit" : "watch-state state-calm";
    }
    const stateCell = cell("");
    stateCell.append(el("span", stateClass, stateText));
    tr.append(stateCell);

    const levelCell = cell("");
    const label = latest && latest.level_label ? latest.level_label : "-";
    levelCell.append(el("span", "badge " + (latest ? levelClass(latest.level) : ""), label));
    tr.append(levelCell);

    tr.append(cell(latest ? valueOrDash(latest.score) : "-", "num"));
    tr.append(cell(latest ? valueOrDash(latest.vol_ratio) : "-", "num"));
    tr.append(cell(item.updatedAt || "-", "time-cell updated-cell"));

    const opCell = cell("", "op");
    const remove = el("button", "btn ghost small", "移除");
    remove.type = "button";
    remove.dataset.action = "remove";
    opCell.append(remove);
    tr.append(opCell);
    els.watchlistBody.append(tr);
  }
  renderPagination(pages);
}

function renderPagination(pages) {
  els.pagination.replaceChildren();
  els.pagination.hidden = pages <= 1;
  if (pages <= 1) {
    return;
  }
  const page = state.watchPage;
  const button = (text, target, disabled, current) => {
    const b = el("button", "page-btn" + (current ? " current" : ""), text);
    b.type = "button";
    b.dataset.page = String(target);
    b.disabled = disabled;
    return b;
  };
  els.pagination.append(button("上一页", page - 1, page === 1, false));
  for (let p = 1; p <= pages; p++) {
    els.pagination.append(button(String(p), p, false, p === page));
  }
  els.pagination.append(button("下一页", page + 1, page === pages, false));
}

function renderAlertHistory() {
  els.historyBody.replaceChildren();
  if (state.alertHistory.length === 0) {
    els.historyBody.append(emptyRow("暂无预警历史", 8));
    return;
  }
  for (const row of state.alertHistory) {
    const tr = el("tr");
    tr.append(cell(valueOrDash(row.detectTime), "time-cell"));
    tr.append(cell(valueOrDash(row.name)));
    tr.append(cell(valueOrDash(row.code), "mono"));
    tr.append(cell(valueOrDash(row.alertTime), "time-cell"));
    const badgeCell = cell("");
    const labelText = row.levelLabel || row.level || "-";
    badgeCell.append(
      el(
        "span",
        "badge " + levelClass(row.level) + " " + directionClass(row.direction),
        labelText + " " + directionMark(row.direction),
      ),
    );
    tr.append(badgeCell);
    tr.append(cell(valueOrDash(row.score), "num"));
    tr.append(cell(valueOrDash(row.volRatio), "num"));
    tr.append(cell(valueOrDash(row.reasons), "reason-cell"));
    els.historyBody.append(tr);
  }
}

function renderRecentAlerts() {
  els.latestBody.replaceChildren();
  for (const entry of state.recentAlerts) {
    const tr = el("tr");
    tr.append(cell(entry.name, "stock-cell"));

    const badgeCell = cell("");
    const colour = entry.level === "NONE" ? "" : levelClass(entry.level);
    badgeCell.append(
      el(
        "span",
        "badge " + colour + " " + directionClass(entry.direction),
        entry.levelLabel + " " + directionMark(entry.direction),
      ),
    );
    tr.append(badgeCell);
    tr.append(cell(valueOrDash(entry.score), "num"));
    tr.append(cell(valueOrDash(entry.volRatio), "num"));

    const predCell = cell("", "pred-cell");
    const predClass = ["up", "down", "neutral"].includes(entry.predColor)
      ? "pred-" + entry.predColor
      : "pred-neutral";
    const confidence = entry.predConfidence ? " " + entry.predConfidence + "%" : "";
    predCell.append(el("span", "pred-pill " + predClass, entry.prediction + confidence));
    predCell.append(el("span", "pred-reasons", entry.predReasons.join("，")));
    tr.append(predCell);

    tr.append(cell(valueOrDash(entry.alertTime), "time-cell"));
    tr.append(cell(valueOrDash(entry.reasons), "reason-cell"));
    els.latestBody.append(tr);
  }
}

function renderChips(items) {
  state.chips = items;
  els.searchResults.replaceChildren();
  if (items.length === 0) {
    els.searchResults.append(el("span", "chip chip-empty", "未找到匹配股票"));
    return;
  }
  items.forEach((item, index) => {
    const stock = isPlainObject(item) ? item : {};
    const chip = el("button", "chip", textOrEmpty(stock.name) + " (" + textOrEmpty(stock.code) + ")");
    chip.type = "button";
    chip.dataset.index = String(index);
    els.searchResults.append(chip);
  });
}

function renderPresetSelection() {
  for (const card of els.presetCards.querySelectorAll(".preset-card")) {
    card.classList.toggle("active", card.dataset.preset === state.preset);
  }
  const preset = Object.prototype.hasOwnProperty.call(APP_CONFIG.PRESETS, state.preset)
    ? APP_CONFIG.PRESETS[state.preset]
    : null;
  if (preset) {
    els.presetHint.textContent = preset.hint;
  }
}

// ---- panels ----

async function onSearch() {
  const keyword = els.keyword.value.trim();
  if (!keyword) {
    setStatus("请输入股票名或代码", "error");
    return;
  }
  setStatus("正在搜索股票...", "normal");
  try {
    const { items } = await window.desktopApi.searchStocks({ keyword, limit: 20 });
    renderChips(items);
    setStatus("搜索完成，点击条目可加入监控", "ok");
  } catch (err) {
    setStatus("搜索失败: " + errorText(err), "error");
  }
}

function onChipClick(event) {
  const chip = event.target.closest("button.chip");
  if (!chip || !els.searchResults.contains(chip)) {
    return;
  }
  const stock = state.chips[Number(chip.dataset.index)];
  if (!isPlainObject(stock)) {
    return;
  }
  addStockToWatch({ code: stock.code, name: stock.name });
  setStatus("已加入监控: " + textOrEmpty(stock.name) + "(" + textOrEmpty(stock.code) + ")", "ok");
}

async function onAutoPick() {
  setStatus("自动选股中，约需 2 分钟...", "normal");
  els.autoPickBtn.disabled = true;
  try {
    const { items } = await window.desktopApi.autoPick({
      preset: state.preset,
      universeLimit: 50,
      pickTop: 8,
      top: 10,
    });
    for (const item of items) {
      if (isPlainObject(item)) {
        addStockToWatch({ code: item.code, name: item.name });
      }
    }
    renderChips(items);
    setStatus("自动选股完成，已加入 " + items.length + " 只", "ok");
  } catch (err) {
    setStatus("自动选股失败: " + errorText(err), "error");
  } finally {
    els.autoPickBtn.disabled = false;
  }
}

function onPresetClick(event) {
  const card = event.target.closest(".preset-card");
  if (!card) {
    return;
  }
  state.preset = card.dataset.preset;
  renderPresetSelection();
  saveState();
}

// Each click starts its own 2 s timer and none is cancelled, so an earlier click's timer may
// clear the text of a later one; the hint is only a flash of confirmation.
function onSaveParams() {
  saveState();
  els.saveParamsStatus.textContent = "设置已保存";
  setTimeout(() => {
    els.saveParamsStatus.textContent = "";
  }, SAVE_HINT_MS);
}

function onWatchlistClick(event) {
  const button = event.target.closest("button[data-action='remove']");
  if (!button) {
    return;
  }
  const row = button.closest("tr");
  if (row && row.dataset.code !== undefined) {
    removeStockFromWatch(row.dataset.code);
  }
}

function onPaginationClick(event) {
  const button = event.target.closest("button[data-page]");
  if (!button || button.disabled) {
    return;
  }
  state.watchPage = Number(button.dataset.page);
  renderWatchlist();
}

function activate(nodes, isActive) {
  for (const node of nodes) {
    node.classList.toggle("active", isActive(node));
  }
}

function bindTabs() {
  const mainTabs = document.querySelectorAll(".main-tab");
  const mainPanels = document.querySelectorAll(".tab-panel");
  for (const tab of mainTabs) {
    tab.addEventListener("click", () => {
      const key = tab.dataset.tab;
      activate(mainTabs, (t) => t === tab);
      activate(mainPanels, (p) => p.id === "tab-" + key);
    });
  }
  // Sub-tabs switch only within their own main tab, so each main tab keeps its choice.
  for (const panel of mainPanels) {
    const subTabs = panel.querySelectorAll(".sub-tab");
    const subPanels = panel.querySelectorAll(".sub-panel");
    for (const tab of subTabs) {
      tab.addEventListener("click", () => {
        const key = tab.dataset.subtab;
        activate(subTabs, (t) => t === tab);
        activate(subPanels, (p) => p.id === "subtab-" + key);
      });
    }
  }
}

function lookupElements() {
  const ids = [
    "loginGate", "qrImage", "loginStatus", "refreshQrBtn", "main", "userBar", "pulseDot",
    "toggleMonitorBtn", "scanNowBtn", "monitorSec", "compareInterval", "monitorMode",
    "monitorHint", "scanStatus", "hitRate", "latestBody", "historyBody", "clearHistoryBtn",
    "keyword", "searchBtn", "autoPickBtn", "searchResults", "status", "watchlistCount",
    "watchlistBody", "pagination", "presetCards", "presetHint", "saveParamsBtn",
    "saveParamsStatus",
  ];
  for (const id of ids) {
    els[id] = document.getElementById(id);
  }
}

function bindControls() {
  els.toggleMonitorBtn.addEventListener("click", onToggleMonitor);
  els.scanNowBtn.addEventListener("click", () => {
    primeAudio();
    scanWatchlistOnce();
  });
  for (const field of [els.monitorSec, els.monitorMode, els.compareInterval]) {
    field.addEventListener("change", saveState);
  }
  els.clearHistoryBtn.addEventListener("click", clearAlertHistory);
  els.searchBtn.addEventListener("click", onSearch);
  els.autoPickBtn.addEventListener("click", onAutoPick);
  els.searchResults.addEventListener("click", onChipClick);
  els.watchlistBody.addEventListener("click", onWatchlistClick);
  els.pagination.addEventListener("click", onPaginationClick);
  els.presetCards.addEventListener("click", onPresetClick);
  els.saveParamsBtn.addEventListener("click", onSaveParams);
}

// Load sequence. It runs after the whole script has been evaluated (DOMContentLoaded or a
// microtask), so every section below, sign-in included, is initialised before it is used.
function startPage() {
  lookupElements();
  installDesktopApi();
  bindControls();
  loadState();
  renderWatchlist();
  renderAlertHistory();
  renderMonitorButton();
  initSignIn();
  bindTabs();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startPage, { once: true });
} else {
  queueMicrotask(startPage);
}

// ---- sign-in ----
// QR sign-in against the account service, the gate that covers the page while nobody is signed
// in (or the account is blocked), the user bar and the periodic profile check. Values from the
// service are shown as text; the avatar address is only ever an image source.

const AUTH_TOKEN_KEY = "auth_token";
const AUTH_USER_KEY = "auth_user";
const QR_POLL_MS = 3000;
const PROFILE_CHECK_MS = 300000;
const SIGNED_IN_DELAY_MS = 1000;
const RESTORED_SESSION_DELAY_MS = 500;
const BLOCKED_TEXT = "您的账号已被禁用，无法使用系统";
const QR_EXPIRED_TEXT = "二维码已过期，请点击刷新";
const SIGNED_IN_TEXT = "登录成功！";

// The signed-in user object, or null.
let currentUser = null;

const auth = {
  // Every QR session gets a new generation; answers of older sessions are void.
  generation: 0,
  // Set once the current generation saw a final answer ("confirmed" or "blocked"). Status
  // requests overlap, so a late answer or failure of the same session must not undo it.
  settled: false,
  pollTimer: null,
  profileTimer: null,
  // Monitoring was running when a blocked account locked the page. A pass still in flight at that
  // moment saves the page state with monitoring off; this keeps the user's choice for the next
  // valid sign-in.
  monitoringHeldForBlock: false,
  qrObjectUrl: null,
  nicknameSaving: false,
};

function authUrl(path) {
  return String(APP_CONFIG.AUTH_BASE).replace(/\/+$/, "") + path;
}

// The stored user object, or null when it is missing or not a JSON object.
function readStoredUser() {
  try {
    const user = JSON.parse(localStorage.getItem(AUTH_USER_KEY));
    return isPlainObject(user) ? user : null;
  } catch (err) {
    return null;
  }
}

function clearStoredSession() {
  localStorage.removeItem(AUTH_TOKEN_KEY);
  localStorage.removeItem(AUTH_USER_KEY);
}

function setLoginStatus(text, look) {
  els.loginStatus.textContent = text;
  els.loginStatus.classList.toggle("confirmed", look === "confirmed");
  els.loginStatus.classList.toggle("blocked", look === "blocked");
}

function showGate(withQr) {
  els.main.hidden = true;
  els.loginGate.hidden = false;
  els.qrImage.hidden = !withQr;
}

function showMainView() {
  els.loginGate.hidden = true;
  els.main.hidden = false;
}

function stopQrPolling() {
  clearInterval(auth.pollTimer);
  auth.pollTimer = null;
}

// A blocked account may not keep the monitor running behind the gate: switch it off without
// touching the saved flag, so the next valid sign-in resumes it by the usual rule.
function stopMonitoringForBlockedAccount() {
  if (state.monitoringEnabled) {
    auth.monitoringHeldForBlock = true;
  }
  setMonitoring(false);
}

// The blocked gate: no QR image, the blocked text, no stored session, no monitoring.
function showBlockedGate() {
  stopQrPolling();
  currentUser = null;
  clearStoredSession();
  renderUserBar();
  showGate(false);
  setLoginStatus(BLOCKED_TEXT, "blocked");
  stopMonitoringForBlockedAccount();
}

function checkLogin() {
  const user = currentUser;
  if (user && user.status === "blocked") {
    showBlockedGate();
    return false;
  }
  if (!user) {
    showGate(true);
    setLoginStatus("正在加载...", "normal");
    // Let the gate be painted before the QR request goes out.
    requestAnimationFrame(() => setTimeout(startQRLoginGate, 50));
    return false;
  }
  showMainView();
  return true;
}

function setQrPicture(blob) {
  if (auth.qrObjectUrl) {
    URL.revokeObjectURL(auth.qrObjectUrl);
    auth.qrObjectUrl = null;
  }
  els.qrImage.classList.remove("loaded");
  if (!blob) {
    els.qrImage.removeAttribute("src");
    return;
  }
  auth.qrObjectUrl = URL.createObjectURL(blob);
  els.qrImage.src = auth.qrObjectUrl;
}

// The session id: X-QR-UUID, or else the last word of the raw login code.
function qrSessionId(headers) {
  const id = headers.get("X-QR-UUID");
  if (id) {
    return id;
  }
  const raw = headers.get("X-QR-Login-Code-Raw") || "";
  return raw.split(" ").pop();
}

async function startQRLoginGate() {
  stopQrPolling();
  auth.generation += 1;
  auth.settled = false;
  const g = auth.generation;
  showGate(true);
  setQrPicture(null);
  els.qrImage.classList.add("loading");
  setLoginStatus("正在获取二维码...", "normal");
  try {
    const query = "?app_id=" + encodeURIComponent(APP_CONFIG.APP_ID);
    const res = await fetch(authUrl("/api/auth/qr-login" + query), { cache: "no-store" });
    if (g !== auth.generation) {
      return;
    }
    const sessionId = qrSessionId(res.headers);
    const blob = await res.blob();
    if (g !== auth.generation) {
      return;
    }
    if (!sessionId) {
      els.qrImage.classList.remove("loading");
      setLoginStatus("获取二维码失败：无法读取会话ID，请重试", "normal");
      return;
    }
    setQrPicture(blob);
    setLoginStatus("等待扫码...", "normal");
    startQrPolling(sessionId, g);
  } catch (err) {
    if (g === auth.generation) {
      els.qrImage.classList.remove("loading");
      setLoginStatus("获取二维码失败: " + errorText(err), "normal");
    }
  }
}

// Status requests go out on a fixed clock without waiting for earlier ones.
function startQrPolling(sessionId, g) {
  stopQrPolling();
  const timer = setInterval(() => {
    if (g !== auth.generation) {
      clearInterval(timer); // a newer session owns auth.pollTimer by now
      return;
    }
    pollQrStatus(sessionId, g);
  }, QR_POLL_MS);
  auth.pollTimer = timer;
}

// An answer counts only for the current session and only until it reached a final state.
function qrAnswerStillCounts(g) {
  return g === auth.generation && !auth.settled;
}

async function pollQrStatus(sessionId, g) {
  let answer;
  try {
    const url = authUrl("/api/auth/qr-login/status?uuid=" + encodeURIComponent(sessionId));
    const res = await fetch(url, { cache: "no-store" });
    if (!res.ok) {
      throw new Error("HTTP " + res.status);
    }
    answer = await res.json();
  } catch (err) {
    if (qrAnswerStillCounts(g)) {
      stopQrPolling();
      setLoginStatus(QR_EXPIRED_TEXT, "normal");
    }
    return;
  }
  if (!qrAnswerStillCounts(g) || !isPlainObject(answer)) {
    return;
  }
  if (answer.status === "confirmed") {
    stopQrPolling();
    auth.settled = true;
    onQrConfirmed(answer, g);
  } else if (answer.status === "blocked") {
    stopQrPolling();
    auth.settled = true;
    showBlockedGate();
  } else if (answer.error) {
    stopQrPolling();
    restoreStoredSessionOrExpire(g);
  }
  // Any other answer: still waiting, keep polling.
}

function onQrConfirmed(answer, g) {
  const user = answer.user;
  if (isPlainObject(user) && user.status === "blocked") {
    showBlockedGate();
    return;
  }
  setLoginStatus(SIGNED_IN_TEXT, "confirmed");
  currentUser = user;
  localStorage.setItem(AUTH_TOKEN_KEY, String(answer.token));
  localStorage.setItem(AUTH_USER_KEY, JSON.stringify(user));
  renderUserBar();
  setTimeout(() => finishSignIn(g), SIGNED_IN_DELAY_MS);
}

// The QR session is gone, but a session stored by an earlier sign-in may still be good.
function restoreStoredSessionOrExpire(g) {
  const user = localStorage.getItem(AUTH_TOKEN_KEY) !== null ? readStoredUser() : null;
  if (!user) {
    setLoginStatus(QR_EXPIRED_TEXT, "normal");
    return;
  }
  if (user.status === "blocked") {
    showBlockedGate();
    return;
  }
  currentUser = user;
  setLoginStatus(SIGNED_IN_TEXT, "confirmed");
  renderUserBar();
  setTimeout(() => finishSignIn(g), RESTORED_SESSION_DELAY_MS);
}

// After the short success message: open the page, unless a newer QR session was started since.
function finishSignIn(g) {
  if (g !== auth.generation || !currentUser) {
    return;
  }
  showMainView();
  resumeMonitoringAfterSignIn();
}

// Resumes only what the user last chose: the flag most recently saved, not the one read at
// start, so a user who stopped monitoring before signing out finds it still stopped. Nothing is
// saved here.
function resumeMonitoringAfterSignIn() {
  const wanted = state.savedMonitoringOn || auth.monitoringHeldForBlock;
  auth.monitoringHeldForBlock = false;
  if (wanted && state.watchlist.size > 0) {
    setMonitoring(true);
  }
}

function signOut() {
  currentUser = null;
  clearStoredSession();
  renderUserBar();
  showGate(true);
  startQRLoginGate(); // monitoring keeps running behind the gate
}

async function checkProfile() {
  if (!currentUser) {
    return;
  }
  // A user stored without a token is sent as such; the service answers 401 and the gate opens.
  const token = localStorage.getItem(AUTH_TOKEN_KEY) ?? "";
  let res;
  let answer = null;
  try {
    res = await fetch(authUrl("/api/user/profile"), {
      headers: { Authorization: "Bearer " + token },
      cache: "no-store",
    });
    if (res.ok) {
      answer = await res.json();
    }
  } catch (err) {
    return; // a failed check changes nothing
  }
  // Another sign-in or a sign-out happened while the request was out: this answer is stale.
  if ((localStorage.getItem(AUTH_TOKEN_KEY) ?? "") !== token || !currentUser) {
    return;
  }
  if (res.status === 401) {
    currentUser = null;
    clearStoredSession();
    renderUserBar();
    checkLogin(); // monitoring keeps running behind the gate
  } else if (res.ok && isPlainObject(answer) && answer.status === "blocked") {
    showBlockedGate();
  }
}

function renderUserBar() {
  const bar = els.userBar;
  bar.replaceChildren();
  auth.nicknameSaving = false;
  const user = currentUser;
  if (!user) {
    return;
  }
  const avatar = el("img", "user-avatar");
  avatar.alt = "";
  avatar.addEventListener("error", () => {
    avatar.hidden = true;
  });
  if (typeof user.avatarUrl === "string" && user.avatarUrl) {
    avatar.src = user.avatarUrl;
  } else {
    avatar.hidden = true;
  }
  const name = el("span", "user-nickname", textOrEmpty(user.nickname) || "已登录");
  const edit = el("button", "user-edit-btn", "\u270E");
  edit.type = "button";
  edit.title = "修改昵称";
  const logout = el("button", "user-logout-btn", "退出");
  logout.type = "button";
  logout.addEventListener("click", signOut);
  let input = null;
  edit.addEventListener("click", () => {
    if (input) {
      saveNickname(input.value);
      return;
    }
    input = el("input", "user-nick-input");
    input.type = "text";
    input.value = textOrEmpty(user.nickname);
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        saveNickname(input.value);
      } else if (event.key === "Escape") {
        event.preventDefault();
        renderUserBar();
      }
    });
    name.replaceWith(input);
    input.focus();
    input.select();
    edit.textContent = "\u2713";
    edit.title = "保存";
  });
  bar.append(avatar, name, edit, logout);
}

// Saves a nickname change; a failure changes nothing and shows nothing.
async function saveNickname(text) {
  if (auth.nicknameSaving) {
    return; // Enter and the check mark together send one request
  }
  const nickname = String(text).trim();
  const user = currentUser;
  if (!nickname || !user) {
    renderUserBar();
    return;
  }
  auth.nicknameSaving = true;
  try {
    const res = await fetch(authUrl("/api/user/profile"), {
      method: "PUT",
      headers: {
        "Content-Type": "application/json",
        Authorization: "Bearer " + localStorage.getItem(AUTH_TOKEN_KEY),
      },
      body: JSON.stringify({ nickname }),
    });
    if (res.ok && currentUser === user) {
      let answer = null;
      try {
        answer = await res.json();
      } catch (err) {
        answer = null; // the entered text stands in for an unreadable answer
      }
      const saved = isPlainObject(answer) ? textOrEmpty(answer.nickname) : "";
      user.nickname = saved || nickname;
      localStorage.setItem(AUTH_USER_KEY, JSON.stringify(user));
    }
  } catch (err) {
    // network failure: nothing changes
  }
  renderUserBar();
}

function initSignIn() {
  els.refreshQrBtn.addEventListener("click", () => startQRLoginGate());
  els.qrImage.addEventListener("load", () => {
    if (els.qrImage.getAttribute("src")) {
      els.qrImage.classList.remove("loading");
      els.qrImage.classList.add("loaded");
    }
  });
  els.qrImage.addEventListener("error", () => els.qrImage.classList.remove("loading"));
  currentUser = readStoredUser();
  checkLogin();
  renderUserBar();
  auth.profileTimer = setInterval(checkProfile, PROFILE_CHECK_MS);
}
