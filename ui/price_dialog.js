// The price-alert dialog of one watched stock (设置提醒, from a watchlist row or the detail
// view): the stock's rules with a remove button each, and a form that adds one. Changes are
// saved with the watchlist at once.
import {
  addPriceRule,
  describePriceRule,
  limitPercent,
  priceRulesFrom,
  removePriceRule,
} from "./price_alerts.js";
import { el } from "./rendering.js";
import { saveState, state } from "./saved_state.js";

let els = null;
let openCode = "";
let onRulesChanged = () => {};

function drawRules(item) {
  els.priceAlertList.replaceChildren();
  const rules = priceRulesFrom(item.priceAlerts);
  if (rules.length === 0) {
    els.priceAlertList.append(el("li", "price-rule empty", "暂无价格提醒"));
    return;
  }
  rules.forEach((rule, index) => {
    const li = el("li", "price-rule");
    li.append(el("span", "price-rule-text", describePriceRule(rule)));
    const remove = el("button", "btn ghost small", "删除");
    remove.type = "button";
    remove.dataset.index = String(index);
    li.append(remove);
    els.priceAlertList.append(li);
  });
}

function syncValueField() {
  const limit = els.priceAlertKind.value.startsWith("limit_");
  els.priceAlertValue.disabled = limit;
  els.priceAlertValue.placeholder = limit
    ? "无需数值"
    : els.priceAlertKind.value.startsWith("price_")
      ? "价格"
      : "百分比";
}

// Opens the dialog for a watched stock; a stock not (or no longer) watched opens nothing.
export function openPriceDialog(code) {
  const item = state.watchlist.get(code);
  if (!item) {
    return false;
  }
  openCode = code;
  els.priceAlertTitle.textContent = "价格提醒 · " + item.name + " (" + item.code + ")";
  els.priceAlertLimit.textContent = "涨跌停限制 " + limitPercent(item.code, item.name) + "%";
  els.priceAlertMsg.textContent = "";
  els.priceAlertValue.value = "";
  syncValueField();
  drawRules(item);
  if (!els.priceAlertDialog.open) {
    els.priceAlertDialog.showModal();
  }
  els.priceAlertKind.focus();
  return true;
}

function onAdd() {
  const item = state.watchlist.get(openCode);
  if (!item) {
    return;
  }
  const kind = els.priceAlertKind.value;
  const text = els.priceAlertValue.value.trim();
  const candidate = kind.startsWith("limit_")
    ? { kind }
    : { kind, value: text === "" ? NaN : Number(text) };
  const added = addPriceRule(item.priceAlerts, candidate);
  if (added.error) {
    els.priceAlertMsg.textContent = added.error;
    els.priceAlertMsg.dataset.type = "error";
    return;
  }
  item.priceAlerts = added.rules;
  saveState();
  onRulesChanged();
  drawRules(item);
  els.priceAlertValue.value = "";
  els.priceAlertMsg.textContent = "已添加：" + describePriceRule(added.rules.at(-1));
  els.priceAlertMsg.dataset.type = "ok";
}

function onListClick(event) {
  const button = event.target.closest("button[data-index]");
  const item = state.watchlist.get(openCode);
  if (!button || !item) {
    return;
  }
  item.priceAlerts = removePriceRule(item.priceAlerts, Number(button.dataset.index));
  saveState();
  onRulesChanged();
  drawRules(item);
  els.priceAlertMsg.textContent = "已删除";
  els.priceAlertMsg.dataset.type = "ok";
}

// `changed` runs after the rules of a stock changed (the watchlist shows their count).
export function bindPriceDialog(elements, changed) {
  els = elements;
  onRulesChanged = changed;
  els.priceAlertAddBtn.addEventListener("click", onAdd);
  els.priceAlertValue.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      onAdd();
    }
  });
  els.priceAlertKind.addEventListener("change", syncValueField);
  els.priceAlertList.addEventListener("click", onListClick);
  els.priceAlertCloseBtn.addEventListener("click", () => els.priceAlertDialog.close());
  els.priceAlertDialog.addEventListener("close", () => {
    openCode = "";
  });
}
