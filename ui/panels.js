// Panels: what the user does in the setup tab and on the tables -- search, auto-pick, presets,
// the settings fields, the watchlist and history buttons -- and the tab switching.
"use strict";

const SAVE_HINT_MS = 2000;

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

function clearAlertHistory() {
  state.alertHistory = [];
  renderAlertHistory();
  saveState();
  setStatus("已清空预警历史", "ok");
}

// Typing updates the settings at once (the start button and the next arming read them); the
// change event, when the field is left or a choice made, also saves.
function onSettingsInput(event) {
  const field = event.target;
  state.settings[field.id] = field.value;
  if (event.type === "change") {
    saveState();
  }
}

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
  const stock = view.chips[Number(chip.dataset.index)];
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
      preset: state.settings.preset,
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
  state.settings.preset = card.dataset.preset;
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
  view.watchPage = Number(button.dataset.page);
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
