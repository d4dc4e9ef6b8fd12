// The page's entry module: owns the page's elements (`els`), installs the desktop adapter,
// wires the controls, restores the saved state, draws, and hands over to the sign-in gate.
// Every other module is reached from here through imports.
import { onAnalysisSettled } from "./daily_analysis.js";
import { installDesktopApi } from "./desktop_api.js";
import { bindDetailView, openDetailView } from "./detail_view.js";
import { bindFileControls } from "./file_io.js";
import { bindRadar, renderRadar } from "./market_radar.js";
import {
  drawWatchlist,
  monitor,
  showModeHint,
  onToggleMonitor,
  primeAudio,
  redrawAnalysisViews,
  scanWatchlistOnce,
} from "./monitor.js";
import {
  bindTabs,
  clearAlertHistory,
  onAutoPick,
  onChipClick,
  onMuteClick,
  onPaginationClick,
  onPresetClick,
  onSaveParams,
  onSearch,
  onSettingsInput,
  onWatchlistClick,
} from "./panels.js";
import {
  renderAlertHistory,
  renderMonitorButton,
  renderPresetSelection,
  renderSettingsFields,
  useElements,
} from "./rendering.js";
import { bindPriceDialog } from "./price_dialog.js";
import { loadState, state } from "./saved_state.js";
import { bindPushPanel } from "./push_panel.js";
import { initSignIn } from "./signin.js";

// DOM elements, looked up once at start; the modules that draw get them handed over.
const els = {};
function lookupElements() {
  const ids = [
    "loginGate",
    "qrImage",
    "loginStatus",
    "refreshQrBtn",
    "main",
    "userBar",
    "pulseDot",
    "toggleMonitorBtn",
    "scanNowBtn",
    "monitorSec",
    "compareInterval",
    "monitorMode",
    "monitorHint",
    "engineStatus",
    "engineStatusText",
    "scanStatus",
    "latestBody",
    "historyBody",
    "clearHistoryBtn",
    "keyword",
    "searchBtn",
    "autoPickBtn",
    "searchResults",
    "status",
    "watchlistCount",
    "watchlistBody",
    "pagination",
    "presetCards",
    "presetHint",
    "stockScale",
    "saveParamsBtn",
    "saveParamsStatus",
    "hitRate",
    "detailView",
    "detailTitle",
    "detailPreset",
    "detailCloseBtn",
    "dailyChart",
    "detailSummary",
    "minuteChart",
    "minuteDate",
    "detailPriceAlertBtn",
    "priceAlertDialog",
    "priceAlertTitle",
    "priceAlertCloseBtn",
    "priceAlertLimit",
    "priceAlertList",
    "priceAlertKind",
    "priceAlertValue",
    "priceAlertAddBtn",
    "priceAlertMsg",
    "radarToggleBtn",
    "radarMode",
    "radarInterval",
    "radarBoards",
    "radarMinAmount",
    "radarMinLevel",
    "radarExcludeSt",
    "radarNotify",
    "radarNotifyLevels",
    "radarStats",
    "radarStale",
    "radarError",
    "radarBody",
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
    field.addEventListener("input", onSettingsInput);
    field.addEventListener("change", onSettingsInput);
  }
  els.clearHistoryBtn.addEventListener("click", clearAlertHistory);
  els.searchBtn.addEventListener("click", () => onSearch(els.keyword.value));
  els.autoPickBtn.addEventListener("click", () => onAutoPick(els.autoPickBtn));
  els.searchResults.addEventListener("click", (event) => onChipClick(event, els.searchResults));
  els.watchlistBody.addEventListener("click", onWatchlistClick);
  els.latestBody.addEventListener("click", onMuteClick);
  els.stockScale.addEventListener("change", onSettingsInput);
  els.pagination.addEventListener("click", onPaginationClick);
  els.presetCards.addEventListener("click", onPresetClick);
  els.saveParamsBtn.addEventListener("click", () => onSaveParams(els.saveParamsStatus));
  bindDetailView(els);
  bindPriceDialog(els, drawWatchlist);
  bindRadar(els, openDetailView);
  onAnalysisSettled(redrawAnalysisViews);
  bindFileControls();
}

// Each step is fenced on its own: whatever storage holds, the page still reaches the sign-in
// gate and the tabs.
function startPage() {
  lookupElements();
  useElements(els);
  installDesktopApi();
  bindControls();
  let restored = false;
  try {
    restored = loadState();
  } catch (err) {
    restored = false; // keep the first-run state
  }
  renderSettingsFields(state.settings);
  showModeHint(); // the restored mode's, not the markup's
  if (restored) {
    renderPresetSelection(state.settings.preset);
  }
  const draws = [
    drawWatchlist,
    () => renderAlertHistory(state.alertHistory),
    () => renderMonitorButton(monitor.enabled),
    renderRadar,
  ];
  for (const draw of draws) {
    try {
      draw();
    } catch (err) {
      // a table that cannot be drawn stays empty; the rest of the page still starts
    }
  }
  initSignIn(els);
  bindTabs();
  bindPushPanel();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startPage, { once: true });
} else {
  queueMicrotask(startPage);
}
