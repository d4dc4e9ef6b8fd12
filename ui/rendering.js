// Rendering: the status line, the scan badge, the monitor button and the tables, drawn from the
// values handed in. Every value is inserted as text, never markup, and a value of an unexpected
// type is shown as "-" rather than converted. It reads no other module's state.
import { APP_CONFIG } from "./config.js";
import { isPlainObject, textOrEmpty } from "./values.js";

// The page's elements, handed over by the app at start.
let els = null;

export function useElements(elements) {
  els = elements;
}

// What the panels show but nobody saves.
const view = {
  watchPage: 1, // 1-based page of the watchlist table
  chips: [], // the stocks behind the result chips now shown
};

export function showWatchPage(page) {
  view.watchPage = page;
}

// The stock behind a result chip, by its index.
export function chipStock(index) {
  return view.chips[index];
}

// Creates an element whose content is plain text.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = String(text);
  }
  return node;
}

export function cell(text, className) {
  return el("td", className, text);
}

// A table cell whose stock name opens the stock's detail view (a button, so the keyboard
// reaches it too). Without a code it is plain text.
export function stockCell(text, code, name) {
  const td = cell("", "stock-cell");
  const codeText = textOrEmpty(code);
  if (!codeText) {
    td.textContent = text;
    return td;
  }
  const button = el("button", "stock-link", text);
  button.type = "button";
  button.dataset.action = "detail";
  button.dataset.code = codeText;
  button.dataset.name = textOrEmpty(name) || codeText;
  button.title = "查看走势详情";
  td.append(button);
  return td;
}

function emptyRow(text, columns) {
  const tr = el("tr", "empty-row");
  const td = cell(text);
  td.colSpan = columns;
  tr.append(td);
  return tr;
}

// Text of a shown value: texts and finite numbers as they are, anything else (missing, empty, an
// object from a damaged source) as "-".
export function valueOrDash(value) {
  const text = textOrEmpty(value);
  return text === "" ? "-" : text;
}

// Level colour class; anything that is not a plain word (say, from damaged storage) gets none.
export function levelClass(level) {
  const text = typeof level === "string" ? level : "";
  return /^[A-Za-z0-9]+$/.test(text) ? "level-" + text.toLowerCase() : "";
}

function directionMark(direction) {
  return direction === "DOWN" ? "↓跌" : "↑涨";
}

function directionClass(direction) {
  return direction === "DOWN" ? "dir-down" : "dir-up";
}

// The settings fields show the saved settings; their input events write back (panels).
export function renderSettingsFields(settings) {
  els.monitorSec.value = settings.monitorSec;
  els.monitorMode.value = settings.monitorMode;
  els.compareInterval.value = settings.compareInterval;
}

export function setStatus(text, type = "normal") {
  els.status.textContent = text;
  els.status.dataset.type = type;
}

export function setScanBadge(text, look) {
  els.scanStatus.textContent = text;
  els.scanStatus.dataset.state = look;
}

export function showMonitorHint(text) {
  els.monitorHint.textContent = text;
}

export function renderMonitorButton(on) {
  els.toggleMonitorBtn.textContent = on ? "停止监控" : "开始监控";
  els.toggleMonitorBtn.classList.toggle("primary", !on);
  els.toggleMonitorBtn.classList.toggle("ghost", on);
  els.pulseDot.classList.toggle("live", on);
}

// rows: {code, name, latest, updatedAt} per watched stock, in watchlist order.
export function renderWatchlist(rows) {
  const items = rows;
  const size = APP_CONFIG.MONITOR.PAGE_SIZE;
  const pages = Math.max(1, Math.ceil(items.length / size));
  if (view.watchPage > pages) {
    view.watchPage = pages;
  }
  els.watchlistCount.textContent = items.length > 0 ? items.length + " 只" : "";
  els.watchlistBody.replaceChildren();
  if (items.length === 0) {
    els.watchlistBody.append(emptyRow("暂无监控股票，请先搜索添加", 7));
    renderPagination(1);
    return;
  }
  const start = (view.watchPage - 1) * size;
  for (const item of items.slice(start, start + size)) {
    const latest = isPlainObject(item.latest) ? item.latest : null;
    const tr = el("tr");
    tr.dataset.code = item.code;
    tr.append(stockCell(item.name + " (" + item.code + ")", item.code, item.name));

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
    const label = latest ? valueOrDash(latest.level_label) : "-";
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

// The mean backtest hit rate of the watched stocks, or null when none has one.
export function renderHitRate(mean) {
  els.hitRate.textContent = "回测命中率 " + (mean === null ? "--" : mean.toFixed(1) + "%");
}

function renderPagination(pages) {
  els.pagination.replaceChildren();
  els.pagination.hidden = pages <= 1;
  if (pages <= 1) {
    return;
  }
  const page = view.watchPage;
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

export function renderAlertHistory(rows) {
  els.historyBody.replaceChildren();
  if (rows.length === 0) {
    els.historyBody.append(emptyRow("暂无预警历史", 8));
    return;
  }
  for (const row of rows) {
    const tr = el("tr");
    tr.append(cell(valueOrDash(row.detectTime), "time-cell"));
    tr.append(stockCell(valueOrDash(row.name), row.code, row.name));
    tr.append(cell(valueOrDash(row.code), "mono"));
    tr.append(cell(valueOrDash(row.alertTime), "time-cell"));
    const badgeCell = cell("");
    const labelText = row.levelLabel || row.level || "-"; // texts, checked when read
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

// entries: the latest-alerts entries, newest first; predictionOf(code): the daily analysis's
// trend for a stock, or null until it has arrived today.
export function renderRecentAlerts(entries, predictionOf) {
  els.latestBody.replaceChildren();
  for (const entry of entries) {
    const tr = el("tr");
    tr.append(stockCell(valueOrDash(entry.name), entry.code, entry.name));

    const badgeCell = cell("");
    const colour = entry.level === "NONE" ? "" : levelClass(entry.level);
    badgeCell.append(
      el(
        "span",
        "badge " + colour + " " + directionClass(entry.direction),
        textOrEmpty(entry.levelLabel) + " " + directionMark(entry.direction),
      ),
    );
    tr.append(badgeCell);
    tr.append(cell(valueOrDash(entry.score), "num"));
    tr.append(cell(valueOrDash(entry.volRatio), "num"));

    // The daily analysis, once it has arrived today, speaks for the stock's trend.
    const pred = predictionOf(entry.code) || entry;
    const predCell = cell("", "pred-cell");
    const predClass = ["up", "down", "neutral"].includes(pred.predColor)
      ? "pred-" + pred.predColor
      : "pred-neutral";
    const confidence = pred.predConfidence ? " " + pred.predConfidence + "%" : "";
    const prediction = textOrEmpty(pred.prediction) + confidence;
    predCell.append(el("span", "pred-pill " + predClass, prediction));
    predCell.append(el("span", "pred-reasons", pred.predReasons.map(textOrEmpty).join("，")));
    tr.append(predCell);

    tr.append(cell(valueOrDash(entry.alertTime), "time-cell"));
    tr.append(cell(valueOrDash(entry.reasons), "reason-cell"));
    els.latestBody.append(tr);
  }
}

export function renderChips(items) {
  view.chips = items;
  els.searchResults.replaceChildren();
  if (items.length === 0) {
    els.searchResults.append(el("span", "chip chip-empty", "未找到匹配股票"));
    return;
  }
  items.forEach((item, index) => {
    const stock = isPlainObject(item) ? item : {};
    const chip = el(
      "button",
      "chip",
      textOrEmpty(stock.name) + " (" + textOrEmpty(stock.code) + ")",
    );
    chip.type = "button";
    chip.dataset.index = String(index);
    els.searchResults.append(chip);
  });
}

export function renderPresetSelection(presetName) {
  for (const card of els.presetCards.querySelectorAll(".preset-card")) {
    card.classList.toggle("active", card.dataset.preset === presetName);
  }
  const preset = Object.prototype.hasOwnProperty.call(APP_CONFIG.PRESETS, presetName)
    ? APP_CONFIG.PRESETS[presetName]
    : null;
  if (preset) {
    els.presetHint.textContent = preset.hint;
  }
}
