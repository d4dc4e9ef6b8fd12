// Detail view of one stock: a modal dialog opened from a stock name in any of the three tables,
// with the daily K-line and its signals, the daily analysis beside it, and today's minutes with
// the alerts raised. Each chart panel shows a spinner while fetching and the error text when a
// fetch fails, never an empty chart.
import { APP_CONFIG } from "./config.js";
import { clockMinutes, levelRank } from "./alert_rule.js";
import {
  drawDailyChart,
  drawMinuteChart,
  dailySeries,
  isMarkedSignal,
  loadChartLibrary,
  minuteSeries,
} from "./charts.js";
import { requestAnalysis, signalLabel } from "./daily_analysis.js";
import { errorText } from "./desktop_api.js";
import { openPriceDialog } from "./price_dialog.js";
import { el, levelClass, valueOrDash } from "./rendering.js";
import { state } from "./saved_state.js";
import { isFiniteNumber, isPlainObject, localDate, textOrEmpty } from "./values.js";

const DAILY_BAR_COUNT = 260;
// While the view is open its minute chart asks for the day's minutes again this often.
export const MINUTE_FOLLOW_MS = 20000;

const detail = {
  token: 0, // bumped on every opening and closing, so a late answer for another view is dropped
  charts: [], // the library's chart objects now drawn, removed on close
  opener: null, // the element that had focus before opening, focused again on close
  follow: null, // the minute chart's refresh timer while the view is open
};

// The page's elements, handed over by the app at start.
let els = null;

// "2026/12/14 10:31:05" (the history's detect time, zh-CN) -> "2026-12-14", else "".
function historyDay(detectTime) {
  const m =
    typeof detectTime === "string" ? /^(\d{4})\D(\d{1,2})\D(\d{1,2})/.exec(detectTime) : null;
  return m ? m[1] + "-" + m[2].padStart(2, "0") + "-" + m[3].padStart(2, "0") : "";
}

// The minutes at which the stock raised an alert on one of `days` (local dates), from the alert
// history and the stock's alert memory, one per minute with its highest level and the
// direction of that alert (the memory knows no direction: UP unless the history says).
function alertsOfDays(code, days) {
  const byMinute = new Map();
  const add = (minute, level, direction) => {
    if (clockMinutes(minute) === null) {
      return;
    }
    const known = byMinute.get(minute);
    if (known === undefined || levelRank(level) > levelRank(known.level)) {
      byMinute.set(minute, { level, direction: direction || known?.direction || "UP" });
    }
  };
  for (const row of state.alertHistory) {
    if (row.code === code && days.includes(historyDay(row.detectTime))) {
      add(row.alertTime, row.level, row.direction);
    }
  }
  const item = state.watchlist.get(code);
  if (item && item.alertMemory && days.includes(item.alertMemory.day)) {
    for (const a of item.alertMemory.alerts) {
      add(a.minute, a.level, "");
    }
  }
  return [...byMinute].map(([minute, a]) => ({ minute, level: a.level, direction: a.direction }));
}

// A chart panel's state: "loading" (spinner), "error" or "empty" (a message), "ready".
function setPanelState(host, look, text) {
  host.dataset.state = look;
  const overlay = host.querySelector(".chart-overlay");
  overlay.replaceChildren();
  overlay.hidden = look === "ready";
  if (look === "loading") {
    overlay.append(el("span", "spinner"), el("span", "chart-message", "加载中…"));
  } else if (look !== "ready") {
    overlay.append(el("span", "chart-message", text));
  }
}

// Empties a chart panel: the library's canvas goes, the overlay stays.
function resetPanel(host) {
  for (const key of Object.keys(host.dataset)) {
    delete host.dataset[key];
  }
  host.querySelector(".chart-canvas").replaceChildren();
}

function removeCharts() {
  for (const chart of detail.charts) {
    try {
      chart.remove();
    } catch (err) {
      // a chart already gone needs no removal
    }
  }
  detail.charts = [];
}

function summaryRow(label, value, className) {
  const row = el("div", "summary-row");
  row.append(
    el("span", "summary-label", label),
    el("span", "summary-value " + (className || ""), value),
  );
  return row;
}

// The analysis beside the daily chart: the newest bar's signal and the backtest over all.
function renderDailySummary(result) {
  const box = els.detailSummary;
  box.replaceChildren();
  box.dataset.state = "ready";
  const latest = result.latest;
  const summary = result.summary;
  const on = latest.triggered === true;
  box.append(el("div", "summary-head", "最新信号 " + valueOrDash(latest.date)));
  const badge = el(
    "span",
    "badge " + (on ? levelClass(latest.level) : ""),
    on
      ? signalLabel(latest) + (latest.level === "NONE" ? "" : " " + textOrEmpty(latest.level))
      : "无信号",
  );
  badge.id = "detailLatest";
  box.append(badge);
  if (on) {
    box.append(
      summaryRow(
        "评分 / 量比",
        valueOrDash(latest.score) + " / " + valueOrDash(latest.vol_ratio),
        "num",
      ),
    );
    const reasons = el("ul", "summary-reasons");
    for (const reason of Array.isArray(latest.reasons) ? latest.reasons : []) {
      reasons.append(el("li", "", textOrEmpty(reason)));
    }
    box.append(reasons);
  }
  box.append(el("div", "summary-head", "信号回测（近一年）"));
  box.append(summaryRow("信号总数", valueOrDash(summary.total_signals), "num"));
  box.append(summaryRow("命中信号", valueOrDash(summary.hit_signals), "num"));
  const rate = isFiniteNumber(summary.hit_rate) ? Number(summary.hit_rate.toFixed(2)) + "%" : "-";
  box.append(summaryRow("命中率", rate, "num"));
  const legend = el("div", "summary-legend");
  legend.append(el("span", "legend-hit", "▲ 命中"), el("span", "legend-miss", "● 未命中"));
  legend.append(el("span", "", "颜色 = 信号级别"));
  box.append(legend);
  // The chart marks the signals at an alert level; the rest are listed here.
  const rest = (Array.isArray(result.recent) ? result.recent : []).filter(
    (s) => isPlainObject(s) && !isMarkedSignal(s),
  );
  box.append(el("div", "summary-head", "未达预警级别的信号（" + rest.length + "）"));
  const list = el("ul", "signal-list");
  list.id = "detailOtherSignals";
  for (const signal of rest) {
    const li = el("li");
    li.append(
      el("span", "mono", textOrEmpty(signal.date)),
      el("span", "", signal.hit === true ? "命中" : "未命中"),
    );
    list.append(li);
  }
  box.append(list);
}

function renderSummaryMessage(look, text) {
  els.detailSummary.replaceChildren();
  els.detailSummary.dataset.state = look;
  if (look === "loading") {
    els.detailSummary.append(el("span", "spinner"));
  }
  els.detailSummary.append(el("span", "chart-message", text));
}

async function loadDailyPanel(code, name, token) {
  const host = els.dailyChart;
  setPanelState(host, "loading");
  renderSummaryMessage("loading", "分析中…");
  const analysed = requestAnalysis(code, name, { urgent: true, retry: true });
  let drawn = null;
  try {
    const [LC, bars] = await Promise.all([
      loadChartLibrary(),
      window.desktopApi.dailyBars({ code, count: DAILY_BAR_COUNT }),
    ]);
    if (token !== detail.token) {
      return;
    }
    const data = dailySeries(bars);
    if (data.candles.length === 0) {
      setPanelState(host, "empty", "暂无日K数据");
    } else {
      drawn = drawDailyChart(LC, host.querySelector(".chart-canvas"), data);
      detail.charts.push(drawn.chart);
      setPanelState(host, "ready");
    }
  } catch (err) {
    if (token === detail.token) {
      setPanelState(host, "error", "日K加载失败: " + errorText(err));
    }
  }
  try {
    const result = await analysed;
    if (token !== detail.token) {
      return;
    }
    renderDailySummary(result);
    if (drawn) {
      drawn.setSignals(result.recent);
    }
  } catch (err) {
    if (token === detail.token) {
      renderSummaryMessage("error", "分析失败: " + errorText(err));
    }
  }
}

async function loadMinutePanel(code, token) {
  const host = els.minuteChart;
  setPanelState(host, "loading");
  els.minuteDate.textContent = "";
  try {
    const [LC, answer] = await Promise.all([
      loadChartLibrary(),
      window.desktopApi.minuteBars({ code }),
    ]);
    if (token !== detail.token) {
      return;
    }
    const sent = isPlainObject(answer) ? answer : {};
    // A day-less answer is drawn as today's.
    const day = /^\d{4}-\d{2}-\d{2}$/.test(sent.date) ? sent.date : localDate(new Date());
    els.minuteDate.textContent = day;
    const data = minuteSeries(day, sent.bars);
    if (data.price.length === 0) {
      setPanelState(host, "empty", "暂无分时数据");
      return;
    }
    // Alerts are stamped with the local date of raising: those of the answer's trading day,
    // and today's, which were raised on the minutes the provider serves now even when its
    // trading day is not the local date.
    const alertsNow = () => alertsOfDays(code, [day, localDate(new Date())]);
    const drawn = drawMinuteChart(LC, host.querySelector(".chart-canvas"), data, alertsNow(), day);
    detail.charts.push(drawn.chart);
    setPanelState(host, "ready");
    followMinutes(code, day, token, (next) => drawn.update(next, alertsNow()));
  } catch (err) {
    if (token === detail.token) {
      setPanelState(host, "error", "分时加载失败: " + errorText(err));
    }
  }
}

// New minutes of the same day, and the alerts raised since, drawn while the view stays open. A
// failed or late answer changes nothing; a new trading day waits for the next opening.
function followMinutes(code, day, token, draw) {
  clearInterval(detail.follow);
  detail.follow = setInterval(async () => {
    if (token !== detail.token) {
      return;
    }
    try {
      const answer = await window.desktopApi.minuteBars({ code });
      const sent = isPlainObject(answer) ? answer : {};
      if (token !== detail.token || (sent.date && sent.date !== day)) {
        return;
      }
      const data = minuteSeries(day, sent.bars);
      if (data.price.length > 0) {
        draw(data);
      }
    } catch (err) {
      // the next tick asks again
    }
  }, MINUTE_FOLLOW_MS);
}

export function openDetailView(code, name) {
  if (!code) {
    return;
  }
  const dialog = els.detailView;
  if (dialog.open) {
    closeCharts();
  } else {
    detail.opener = document.activeElement;
  }
  detail.token++;
  const token = detail.token;
  els.detailTitle.textContent = (name || code) + " (" + code + ")";
  const preset = APP_CONFIG.PRESETS[state.settings.preset];
  els.detailPreset.textContent = "分析预设：" + (preset ? preset.label : state.settings.preset);
  // Price alerts belong to watched stocks; a stock seen only in the history has none.
  els.detailPriceAlertBtn.dataset.code = code;
  els.detailPriceAlertBtn.hidden = !state.watchlist.has(code);
  resetPanel(els.dailyChart);
  resetPanel(els.minuteChart);
  if (!dialog.open) {
    dialog.showModal();
  }
  els.detailCloseBtn.focus();
  loadDailyPanel(code, name, token);
  loadMinutePanel(code, token);
}

function closeCharts() {
  detail.token++;
  clearInterval(detail.follow);
  detail.follow = null;
  removeCharts();
}

// After the dialog has closed, by the button, Esc or a click beside it.
function onDetailClosed() {
  closeCharts();
  resetPanel(els.dailyChart);
  resetPanel(els.minuteChart);
  const opener = detail.opener;
  detail.opener = null;
  if (opener && typeof opener.focus === "function" && document.contains(opener)) {
    opener.focus();
  }
}

function onStockLinkClick(event) {
  const link = event.target.closest("button[data-action='detail']");
  if (link) {
    openDetailView(link.dataset.code, link.dataset.name);
  }
}

// Wires the dialog and the stock names of the three tables.
export function bindDetailView(elements) {
  els = elements;
  for (const body of [els.watchlistBody, els.latestBody, els.historyBody]) {
    body.addEventListener("click", onStockLinkClick);
  }
  els.detailCloseBtn.addEventListener("click", () => els.detailView.close());
  els.detailPriceAlertBtn.addEventListener("click", () =>
    openPriceDialog(els.detailPriceAlertBtn.dataset.code),
  );
  els.detailView.addEventListener("close", onDetailClosed);
  // A click on the backdrop (the dialog element itself, outside its content) closes it too.
  els.detailView.addEventListener("click", (event) => {
    if (event.target === els.detailView) {
      els.detailView.close();
    }
  });
}
