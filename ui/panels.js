// Panels: what the user does in the setup tab and on the tables -- search, auto-pick, presets,
// the settings fields, the watchlist and history buttons -- and the tab switching. The app wires
// these handlers and hands over what they read from the page.
import { errorText } from "./desktop_api.js";
import { drawWatchlist, forgetStock } from "./monitor.js";
import {
  chipStock,
  renderAlertHistory,
  renderChips,
  renderPresetSelection,
  setStatus,
  showWatchPage,
} from "./rendering.js";
import { newWatchItem, saveState, state } from "./saved_state.js";
import { isPlainObject, textOrEmpty } from "./values.js";

const SAVE_HINT_MS = 2000;

function addStockToWatch(entry) {
  const code = entry ? textOrEmpty(entry.code) : "";
  if (!code) {
    return;
  }
  if (!state.watchlist.has(code)) {
    state.watchlist.set(code, newWatchItem(code, textOrEmpty(entry.name)));
  }
  drawWatchlist();
  saveState();
}

function removeStockFromWatch(code) {
  state.watchlist.delete(code);
  forgetStock(code);
  drawWatchlist();
  saveState();
}

export function clearAlertHistory() {
  state.alertHistory = [];
  renderAlertHistory(state.alertHistory);
  saveState();
  setStatus("已清空预警历史", "ok");
}

// Typing updates the settings at once (the start button and the next arming read them); the
// change event, when the field is left or a choice made, also saves.
export function onSettingsInput(event) {
  const field = event.target;
  state.settings[field.id] = field.value;
  if (event.type === "change") {
    saveState();
  }
}

// keywordText: the search field's value.
export async function onSearch(keywordText) {
  const keyword = keywordText.trim();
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

// results: the element holding the chips.
export function onChipClick(event, results) {
  const chip = event.target.closest("button.chip");
  if (!chip || !results.contains(chip)) {
    return;
  }
  const stock = chipStock(Number(chip.dataset.index));
  if (!isPlainObject(stock)) {
    return;
  }
  addStockToWatch({ code: stock.code, name: stock.name });
  setStatus("已加入监控: " + textOrEmpty(stock.name) + "(" + textOrEmpty(stock.code) + ")", "ok");
}

// button: the auto-pick button, disabled while the pick runs.
export async function onAutoPick(button) {
  setStatus("自动选股中，约需 2 分钟...", "normal");
  button.disabled = true;
  try {
    const { items } = await window.desktopApi.autoPick({
      preset: state.settings.preset,
      universeLimit: 50,
      pickTop: 8,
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
    button.disabled = false;
  }
}

export function onPresetClick(event) {
  const card = event.target.closest(".preset-card");
  if (!card) {
    return;
  }
  state.settings.preset = card.dataset.preset;
  renderPresetSelection(state.settings.preset);
  saveState();
}

// Each click starts its own 2 s timer and none is cancelled, so an earlier click's timer may
// clear the text of a later one; the hint is only a flash of confirmation.
// hint: the element that flashes the confirmation.
export function onSaveParams(hint) {
  saveState();
  hint.textContent = "设置已保存";
  setTimeout(() => {
    hint.textContent = "";
  }, SAVE_HINT_MS);
}

export function onWatchlistClick(event) {
  const button = event.target.closest("button[data-action='remove']");
  if (!button) {
    return;
  }
  const row = button.closest("tr");
  if (row && row.dataset.code !== undefined) {
    removeStockFromWatch(row.dataset.code);
  }
}

export function onPaginationClick(event) {
  const button = event.target.closest("button[data-page]");
  if (!button || button.disabled) {
    return;
  }
  showWatchPage(Number(button.dataset.page));
  drawWatchlist();
}

function activate(nodes, isActive) {
  for (const node of nodes) {
    node.classList.toggle("active", isActive(node));
  }
}

export function bindTabs() {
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
