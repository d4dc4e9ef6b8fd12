// Price alerts of one stock: the trader's rules (price at or above / at or below a value, day
// change at or above / at or below a percentage, touching the daily limit up or down) checked
// against the prices a scan already holds. Each rule fires once per crossing: when its
// condition holds at a scan after it did not at the stock's previous scan of the same local
// day; it re-arms once the condition is false again. Pure: values in, values out.

export const PRICE_RULE_KINDS = [
  "price_above",
  "price_below",
  "change_above",
  "change_below",
  "limit_up",
  "limit_down",
];
// Kinds that carry a number: a price in yuan or a day change in percent.
const VALUE_KINDS = new Set(["price_above", "price_below", "change_above", "change_below"]);
export const MAX_PRICE_RULES = 12;
// Float slack when a price is compared with a limit price given in cents.
const CENT_SLACK = 1e-6;

// The daily price limit of a stock in percent, by board: ChiNext (300/301) and STAR (688/689)
// 20, Beijing (920, 8xx, 4xx) 30, the main boards 10. An ST name (ST, *ST, S*ST) halves the
// main boards' limit to 5; ChiNext, STAR and Beijing keep their own limit for ST names.
export function limitPercent(code, name) {
  const c = typeof code === "string" ? code : "";
  if (/^(300|301|688|689)/.test(c)) {
    return 20;
  }
  if (/^(92|8|4)/.test(c)) {
    return 30;
  }
  return typeof name === "string" && /ST/.test(name) ? 5 : 10;
}

// The limit prices for a previous close, rounded half up to the cent as the exchanges do;
// null without a positive previous close.
export function limitPrices(prevClose, percent) {
  if (!(prevClose > 0) || !(percent > 0)) {
    return null;
  }
  // prevClose × (100 ± percent) is the limit in cents.
  const cents = (p) => Math.round(prevClose * (100 + p) + CENT_SLACK) / 100;
  return { up: cents(percent), down: cents(-percent) };
}

function finiteNumber(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function ruleKey(rule) {
  return VALUE_KINDS.has(rule.kind) ? rule.kind + ":" + rule.value : rule.kind;
}

// A rule with every member of its type, or null. Prices must be positive; percentages lie
// within ±100.
export function priceRuleFrom(value) {
  if (value === null || typeof value !== "object" || !PRICE_RULE_KINDS.includes(value.kind)) {
    return null;
  }
  if (!VALUE_KINDS.has(value.kind)) {
    return { kind: value.kind };
  }
  const v = finiteNumber(value.value);
  if (v === null) {
    return null;
  }
  if (value.kind.startsWith("price_") ? v <= 0 : Math.abs(v) > 100) {
    return null;
  }
  return { kind: value.kind, value: v };
}

// The saved rules of a stock, bad ones dropped, each rule once, at most MAX_PRICE_RULES.
export function priceRulesFrom(value) {
  const out = [];
  const seen = new Set();
  for (const item of Array.isArray(value) ? value : []) {
    const rule = priceRuleFrom(item);
    if (rule && !seen.has(ruleKey(rule)) && out.length < MAX_PRICE_RULES) {
      seen.add(ruleKey(rule));
      out.push(rule);
    }
  }
  return out;
}

// Adds a rule to a list; returns {rules} or {error} (a text for the user).
export function addPriceRule(rules, candidate) {
  const rule = priceRuleFrom(candidate);
  if (rule === null) {
    return {
      error:
        candidate && String(candidate.kind).startsWith("price_")
          ? "请输入大于 0 的价格"
          : "请输入 -100 到 100 之间的涨跌幅",
    };
  }
  const list = priceRulesFrom(rules);
  if (list.some((r) => ruleKey(r) === ruleKey(rule))) {
    return { error: "该提醒已存在" };
  }
  if (list.length >= MAX_PRICE_RULES) {
    return { error: "每只股票最多 " + MAX_PRICE_RULES + " 条价格提醒" };
  }
  return { rules: [...list, rule] };
}

export function removePriceRule(rules, index) {
  return priceRulesFrom(rules).filter((_, i) => i !== index);
}

function fixed(n, digits) {
  return Number(n).toFixed(digits);
}

// The rule in a few words, for lists and alert rows.
export function describePriceRule(rule) {
  switch (rule.kind) {
    case "price_above":
      return "价格 ≥ " + fixed(rule.value, 2);
    case "price_below":
      return "价格 ≤ " + fixed(rule.value, 2);
    case "change_above":
      return "涨跌幅 ≥ " + rule.value + "%";
    case "change_below":
      return "涨跌幅 ≤ " + rule.value + "%";
    case "limit_up":
      return "触及涨停";
    case "limit_down":
      return "触及跌停";
    default:
      return "";
  }
}

export function emptyPriceMemory() {
  return { day: "", beyond: [] };
}

// The crossing memory from storage: the local day and the keys of the rules whose condition
// held at the stock's last scan that day.
export function priceMemoryFrom(value) {
  const v = value !== null && typeof value === "object" ? value : {};
  const day = typeof v.day === "string" && /^\d{4}-\d{2}-\d{2}$/.test(v.day) ? v.day : "";
  const beyond = Array.isArray(v.beyond) ? v.beyond.filter((k) => typeof k === "string") : [];
  return { day, beyond: [...new Set(beyond)] };
}

// Whether a rule's condition holds, with the reason text when it does; null when the quote
// cannot tell (no price, or no previous close for a change or limit rule).
function condition(rule, quote, limitPct) {
  const { price, prevClose } = quote;
  const change = prevClose > 0 ? ((price - prevClose) / prevClose) * 100 : null;
  const limits = limitPrices(prevClose, limitPct);
  switch (rule.kind) {
    case "price_above":
      return {
        holds: price >= rule.value,
        text: "现价 " + fixed(price, 2),
      };
    case "price_below":
      return {
        holds: price <= rule.value,
        text: "现价 " + fixed(price, 2),
      };
    case "change_above":
    case "change_below":
      if (change === null) {
        return null;
      }
      return {
        holds: rule.kind === "change_above" ? change >= rule.value : change <= rule.value,
        text: "涨跌幅 " + (change > 0 ? "+" : "") + fixed(change, 2) + "%，现价 " + fixed(price, 2),
      };
    case "limit_up":
    case "limit_down": {
      if (limits === null) {
        return null;
      }
      const up = rule.kind === "limit_up";
      const at = up ? limits.up : limits.down;
      return {
        holds: up ? price >= at - CENT_SLACK : price <= at + CENT_SLACK,
        text: (up ? "涨停价 " : "跌停价 ") + fixed(at, 2) + "（" + limitPct + "% 限制）",
      };
    }
    default:
      return null;
  }
}

// rules: the stock's rules; memory: its crossing memory; quote: {price, prevClose} from the
// scan (either may be null); stock: {code, name}; today: the local day "YYYY-MM-DD".
// Returns {fired: [{rule, text}], memory} (text: the rule and what the price did); the inputs are
// left as they were.
export function checkPriceAlerts(rules, memory, quote, stock, today) {
  const list = priceRulesFrom(rules);
  const prior = priceMemoryFrom(memory);
  const held = new Set(prior.day === today ? prior.beyond : []);
  const price = finiteNumber(quote && quote.price);
  if (price === null || price <= 0 || list.length === 0) {
    return { fired: [], memory: { day: today, beyond: [...held] } };
  }
  const prevClose = finiteNumber(quote.prevClose);
  const limitPct = limitPercent(stock && stock.code, stock && stock.name);
  const fired = [];
  const beyond = new Set();
  for (const rule of list) {
    const key = ruleKey(rule);
    const c = condition(rule, { price, prevClose }, limitPct);
    if (c === null) {
      // Nothing known this time: the rule keeps its state.
      if (held.has(key)) {
        beyond.add(key);
      }
      continue;
    }
    if (c.holds) {
      beyond.add(key);
      if (!held.has(key)) {
        fired.push({ rule, text: describePriceRule(rule) + "：" + c.text });
      }
    }
  }
  return { fired, memory: { day: today, beyond: [...beyond] } };
}
