// Start-up: looks up the page's elements, installs the desktop adapter, wires the controls,
// restores the saved state, draws, and hands over to the sign-in gate. Loaded last, after every
// other script, so everything it calls is defined.
"use strict";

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
    "saveParamsBtn",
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
    field.addEventListener("input", onSettingsInput);
    field.addEventListener("change", onSettingsInput);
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

// Each step is fenced on its own: whatever storage holds, the page still reaches the sign-in
// gate and the tabs.
function startPage() {
  lookupElements();
  installDesktopApi();
  bindControls();
  let restored = false;
  try {
    restored = loadState();
  } catch (err) {
    restored = false; // keep the first-run state
  }
  renderSettingsFields();
  if (restored) {
    renderPresetSelection();
  }
  for (const draw of [renderWatchlist, renderAlertHistory, renderMonitorButton]) {
    try {
      draw();
    } catch (err) {
      // a table that cannot be drawn stays empty; the rest of the page still starts
    }
  }
  initSignIn();
  bindTabs();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startPage, { once: true });
} else {
  queueMicrotask(startPage);
}
