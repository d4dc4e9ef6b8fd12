// 全市场异动: the market radar panel. A switch runs market_scan once a minute in session (smart
// mode, with the monitor's trading-time rules and the market-day verdict read from the answer's
// own date) or at a fixed interval; raised alerts (the watchlist's raise rule, one memory per
// stock per day, not saved) fill a table that the board, amount, level and ST filters narrow;
// notifications and tones only for the chosen levels. The filter and rule functions are pure.
import { decideAlert, levelRank } from "./alert_rule.js";
import { holidayHint, marketDayVerdict, nextMarketCheck } from "./market_calendar.js";
import { announceAlert, clampTimerDelay, drawWatchlist, nextDelay, primeAudio } from "./monitor.js";
import { errorText } from "./desktop_api.js";
import { cell, el, levelClass, stockCell } from "./rendering.js";
import { newWatchItem, saveState, state } from "./saved_state.js";
import { isPlainObject, localDate, textOrEmpty } from "./values.js";

const MAX_ROWS = 200;
const MIN_INTERVAL_SEC = 30;
// Passes in a row that brought nothing new (failed, or the same snapshot) before the notice.
const STALE_AFTER = 2;
// The raise rule's window for the radar. Its moves are measured over at most five minutes, so
// a stock that moves again a quarter of an hour later is news again; the monitor's half hour
// would hold back a second event of a kind already raised for that stock.
const RADAR_WINDOW_MIN = 15;
const YUAN_PER_WAN = 10000;

export const BOARDS = ["沪", "深", "创", "科", "北"];
const KIND_TAGS = {
  volume: "放量",
  fast_up: "急拉",
  fast_down: "急跌",
  accel_up: "加速涨",
  accel_down: "加速跌",
  drop_from_high: "冲高回落",
};

// The board of a six-digit code: 科 (688/689), 沪 (other 6xx, 5xx, 9xx but 92x), 创 (30x),
// 北 (4xx, 8xx, 92x), else 深.
export function boardOf(code) {
  const c = textOrEmpty(code);
  if (/^(688|689)/.test(c)) return "科";
  if (/^(4|8|92)/.test(c)) return "北";
  if (/^(6|5|9)/.test(c)) return "沪";
  if (/^30/.test(c)) return "创";
  return "深";
}

export function isSt(name) {
  return /^\*?ST/i.test(textOrEmpty(name).trim());
}

export function kindTags(kinds) {
  return (Array.isArray(kinds) ? kinds : []).map((k) => KIND_TAGS[k]).filter(Boolean);
}

export function defaultFilters() {
  return { boards: new Set(BOARDS), minAmountWan: 0, minLevel: "L1", excludeSt: false };
}

// Whether an alert row is shown under the filters.
export function passesFilters(alert, filters) {
  if (!isPlainObject(alert)) return false;
  const f = filters || defaultFilters();
  if (!f.boards.has(boardOf(alert.code))) return false;
  if (f.excludeSt && isSt(alert.name)) return false;
  if (Number(alert.amount) < Number(f.minAmountWan || 0) * YUAN_PER_WAN) return false;
  return levelRank(alert.level) >= levelRank(f.minLevel || "L1");
}

// The watchlist's raise rule for one radar alert of the pass at `time` (HH:MM): {raise, memory}.
export function decideRadarAlert(memory, alert, time, today) {
  const latest = {
    triggered: true,
    date: time,
    score: alert.score,
    level: alert.level,
    kinds: alert.kinds,
    reasons: alert.reasons,
  };
  return decideAlert(memory, latest, { today, compareInterval: RADAR_WINDOW_MIN });
}

// Whether a raised alert is announced (notification and tone).
export function shouldAnnounce(alert, notify) {
  return Boolean(notify && notify.on && notify.levels.has(alert.level));
}

export const radar = {
  enabled: false,
  timer: null,
  inFlight: false,
  memory: new Map(), // code -> alert memory, today's only
  rows: [], // raised alerts, newest first: {time, alert}
  filters: defaultFilters(),
  notify: { on: true, levels: new Set(["L3"]) },
  mode: "smart",
  intervalSec: 60,
  last: null, // {date, time, total, scanned, failed_pages, at}
  stale: 0,
  error: "",
  holiday: "",
};

let els = {};

function fmtAmount(yuan) {
  const n = Number(yuan);
  if (!Number.isFinite(n)) return "-";
  return n >= 1e8 ? (n / 1e8).toFixed(2) + "亿" : (n / 1e4).toFixed(0) + "万";
}

function fmtPct(pct) {
  const n = Number(pct);
  return Number.isFinite(n) ? (n > 0 ? "+" : "") + n.toFixed(2) + "%" : "-";
}

export function renderRadar() {
  if (!els.radarBody) return;
  const shown = radar.rows.filter((r) => passesFilters(r.alert, radar.filters));
  const rows = shown.map(({ time, alert }) => {
    const tr = el("tr");
    const level = el("span", "level-badge " + levelClass(alert.level), textOrEmpty(alert.level));
    const levelTd = cell("");
    levelTd.append(level);
    const kindsTd = cell("");
    for (const tag of kindTags(alert.kinds)) {
      kindsTd.append(el("span", "kind-tag", tag));
    }
    const add = el(
      "button",
      "btn ghost small",
      state.watchlist.has(alert.code) ? "已自选" : "加自选",
    );
    add.type = "button";
    add.dataset.action = "watch";
    add.dataset.code = alert.code;
    add.dataset.name = alert.name;
    const addTd = cell("");
    addTd.append(add);
    const change = Number(alert.change_pct);
    tr.append(
      cell(time),
      stockCell(textOrEmpty(alert.name) + " " + textOrEmpty(alert.code), alert.code, alert.name),
      levelTd,
      kindsTd,
      cell((Array.isArray(alert.reasons) ? alert.reasons : []).join("；"), "reasons-cell"),
      cell(fmtPct(alert.change_pct), change < 0 ? "dir-down" : "dir-up"),
      cell(fmtAmount(alert.amount)),
      addTd,
    );
    return tr;
  });
  if (rows.length === 0) {
    const tr = el("tr", "empty-row");
    const td = cell(radar.enabled ? "暂无符合条件的异动" : "开启全市场扫描后，这里显示最新异动");
    td.colSpan = 8;
    tr.append(td);
    rows.push(tr);
  }
  els.radarBody.replaceChildren(...rows);
  const l = radar.last;
  els.radarStats.textContent = l
    ? `已扫描 ${l.scanned}/${l.total} · 失败页 ${l.failed_pages} · 最近一次 ${l.time}`
    : "尚未扫描";
  els.radarStale.hidden = radar.stale < STALE_AFTER;
  els.radarStale.textContent =
    radar.stale >= STALE_AFTER ? `全市场数据已连续 ${radar.stale} 次未更新` : "";
  els.radarError.textContent = radar.holiday || radar.error;
  els.radarToggleBtn.textContent = radar.enabled ? "停止全市场扫描" : "开启全市场扫描";
  els.radarToggleBtn.classList.toggle("danger", radar.enabled);
}

// One pass: call market_scan, apply the raise rule per stock, announce, draw.
export async function scanMarketOnce() {
  if (radar.inFlight) return;
  radar.inFlight = true;
  const now = new Date();
  const today = localDate(now);
  try {
    const answer = await window.desktopApi.marketScan({
      preset: state.settings.preset,
      minAmount: Number(radar.filters.minAmountWan || 0) * YUAN_PER_WAN,
    });
    radar.error = "";
    const fresh = !radar.last || radar.last.date !== answer.date || radar.last.time !== answer.time;
    radar.stale = fresh ? 0 : radar.stale + 1;
    radar.last = { ...answer, at: now.getTime() };
    if (radar.mode === "smart") {
      const verdict = marketDayVerdict([textOrEmpty(answer.date)], today);
      radar.holiday = verdict.open ? "" : holidayHint(verdict.dataDate);
    } else {
      radar.holiday = "";
    }
    const raised = []; // in the answer's order: score descending
    for (const alert of Array.isArray(answer.alerts) ? answer.alerts : []) {
      if (!isPlainObject(alert) || !textOrEmpty(alert.code)) continue;
      const decision = decideRadarAlert(radar.memory.get(alert.code), alert, answer.time, today);
      radar.memory.set(alert.code, decision.memory);
      if (!decision.raise) continue;
      raised.push({ time: answer.time, alert });
      if (passesFilters(alert, radar.filters) && shouldAnnounce(alert, radar.notify)) {
        announceAlert(alert, alert, alert.level, alert.level_label || "全市场异动");
      }
    }
    radar.rows.unshift(...raised);
    radar.rows.length = Math.min(radar.rows.length, MAX_ROWS);
  } catch (err) {
    radar.error = "全市场扫描失败：" + errorText(err);
    radar.stale += 1;
  } finally {
    radar.inFlight = false;
    renderRadar();
  }
}

function arm(delayMs) {
  clearTimeout(radar.timer);
  radar.timer = setTimeout(async () => {
    radar.timer = null;
    if (!radar.enabled) return;
    try {
      await scanMarketOnce();
    } finally {
      if (radar.enabled) arm(nextRadarDelay(new Date()));
    }
  }, clampTimerDelay(delayMs));
}

// Once a minute in session (smart) or the fixed interval; on a holiday the next weekday's
// market check time; outside a session the next open.
export function nextRadarDelay(now) {
  if (radar.mode === "smart" && radar.holiday) {
    return nextMarketCheck(now).getTime() - now.getTime();
  }
  const sec = radar.mode === "smart" ? 60 : Math.max(MIN_INTERVAL_SEC, radar.intervalSec || 60);
  return nextDelay(sec, radar.mode, now, MIN_INTERVAL_SEC).ms;
}

export function setRadar(on) {
  radar.enabled = Boolean(on);
  clearTimeout(radar.timer);
  radar.timer = null;
  if (radar.enabled) arm(0);
  renderRadar();
}

function readFilters() {
  const boards = new Set(
    [...els.radarBoards.querySelectorAll("input[type=checkbox]")]
      .filter((b) => b.checked)
      .map((b) => b.value),
  );
  radar.filters = {
    boards,
    minAmountWan: Math.max(0, Number(els.radarMinAmount.value) || 0),
    minLevel: els.radarMinLevel.value,
    excludeSt: els.radarExcludeSt.checked,
  };
  radar.notify = {
    on: els.radarNotify.checked,
    levels: new Set(
      [...els.radarNotifyLevels.querySelectorAll("input[type=checkbox]")]
        .filter((b) => b.checked)
        .map((b) => b.value),
    ),
  };
  radar.mode = els.radarMode.value === "always" ? "always" : "smart";
  radar.intervalSec = Number(els.radarInterval.value) || 60;
  renderRadar();
}

function addToWatch(code, name) {
  if (!state.watchlist.has(code)) {
    state.watchlist.set(code, newWatchItem(code, name));
    drawWatchlist();
    saveState();
  }
  renderRadar();
}

// `openDetail(code, name)` opens the detail view.
export function bindRadar(elements, openDetail) {
  els = elements;
  els.radarToggleBtn.addEventListener("click", () => {
    primeAudio();
    setRadar(!radar.enabled);
  });
  for (const host of [
    els.radarBoards,
    els.radarNotifyLevels,
    els.radarMinAmount,
    els.radarMinLevel,
    els.radarExcludeSt,
    els.radarNotify,
    els.radarMode,
    els.radarInterval,
  ]) {
    host.addEventListener("change", readFilters);
    host.addEventListener("input", readFilters);
  }
  els.radarBody.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-action]");
    if (!button) return;
    if (button.dataset.action === "watch") {
      addToWatch(button.dataset.code, button.dataset.name);
    } else if (button.dataset.action === "detail") {
      openDetail(button.dataset.code, button.dataset.name);
    }
  });
  readFilters();
}
