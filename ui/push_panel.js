// 推送: the push targets of 系统配置 and the alert sends. Targets and their secrets live in the
// native half (the page's saved state never holds them); the page shows them masked, sends back
// only what the user typed, and reads each target's last outcome from the native half. An alert
// is handed to the native half without waiting: the scan never waits for a push.
import { errorText } from "./desktop_api.js";
import { el } from "./rendering.js";
import { readPushEnabledCount, writePushEnabledCount } from "./storage.js";

const KINDS = [
  ["wecom", "企业微信群机器人"],
  ["dingtalk", "钉钉群机器人"],
  ["feishu", "飞书群机器人"],
  ["json", "通用 JSON (POST)"],
];
const SIGNED_KINDS = new Set(["dingtalk", "feishu"]);
const STATUS_POLL_MS = 1500;
const STATUS_POLL_TIMES = 20;
const AFTER_SEND_REFRESH_MS = 8000;

const push = {
  targets: [], // as the native half answered: masked
  path: "",
  // How many targets are on, remembered beside (not in) the saved state, so that a page start
  // asks the native half nothing and an alert is handed over only when someone listens.
  enabledCount: readPushEnabledCount(),
  lastSendError: "", // a send the native half refused (shown until the next success)
  refreshTimer: 0,
};

function box() {
  return document.getElementById("pushTargets");
}

function note(text, type = "normal") {
  const status = document.getElementById("pushStatus");
  if (status) {
    status.textContent = text;
    status.dataset.type = type;
  }
}

function option(value, text, selected) {
  const o = el("option", "", text);
  o.value = value;
  o.selected = selected;
  return o;
}

function field(labelText, control) {
  const label = el("label", "push-field");
  label.append(el("span", "push-field-label", labelText), control);
  return label;
}

function statusText(s) {
  if (!s) {
    return "尚未发送";
  }
  const parts = [`已送达 ${s.delivered}`];
  if (s.folded > 0) {
    parts.push(`合并 ${s.folded}`);
  }
  if (s.failed > 0) {
    parts.push(`失败 ${s.failed}`);
  }
  if (s.pending > 0) {
    parts.push(`排队 ${s.pending}`);
  }
  if (s.lastOkAt) {
    parts.push(`最近送达 ${s.lastOkAt}`);
  }
  return parts.join(" · ");
}

function targetRow(t) {
  const row = el("div", "push-target");
  row.dataset.id = t.id || "";
  const kind = el("select", "text-input select push-kind");
  for (const [value, text] of KINDS) {
    kind.append(option(value, text, value === t.kind));
  }
  const name = el("input", "text-input push-name");
  name.value = t.name || "";
  name.placeholder = "名称（可选）";
  name.maxLength = 40;
  const url = el("input", "text-input push-url");
  url.placeholder = t.url ? "已保存：" + t.url + "（留空不变）" : "https://…（Webhook 地址）";
  const secret = el("input", "text-input push-secret");
  secret.type = "password";
  secret.autocomplete = "off";
  secret.placeholder = t.hasSecret ? "已保存：" + t.secret + "（留空不变）" : "加签密钥（可选）";
  const secretField = field("密钥", secret);
  secretField.classList.add("push-secret-field");
  secretField.hidden = !SIGNED_KINDS.has(t.kind || "wecom");
  kind.addEventListener("change", () => {
    secretField.hidden = !SIGNED_KINDS.has(kind.value);
  });
  const level = el("select", "text-input select push-level");
  for (const l of ["L1", "L2", "L3"]) {
    level.append(option(l, l + " 及以上", l === (t.minLevel || "L1")));
  }
  const enabled = el("input", "push-enabled");
  enabled.type = "checkbox";
  enabled.checked = t.enabled !== false;
  const remove = el("button", "btn ghost small danger push-remove", "删除");
  remove.type = "button";
  remove.addEventListener("click", () => row.remove());
  const test = el("button", "btn ghost small push-test-one", "测试");
  test.type = "button";
  test.disabled = !t.id;
  test.addEventListener("click", () => sendTest(t.id));

  const fields = el("div", "push-fields");
  fields.append(
    field("类型", kind),
    field("名称", name),
    field("地址", url),
    secretField,
    field("最低级别", level),
    field("启用", enabled),
    test,
    remove,
  );
  const s = t.status;
  const line = el("div", "push-target-status", statusText(s));
  const failure = el("div", "push-target-error");
  failure.hidden = !(s && s.lastError);
  failure.textContent = s && s.lastError ? `最近失败（${s.lastErrorAt}）：${s.lastError}` : "";
  row.append(fields, line, failure);
  return row;
}

function render() {
  const list = box();
  if (!list) {
    return;
  }
  list.replaceChildren(...push.targets.map(targetRow));
  if (push.targets.length === 0) {
    list.append(el("div", "push-empty", "尚未添加推送目标"));
  }
  const where = document.getElementById("pushPath");
  if (where) {
    where.textContent = push.path ? "配置保存在本机 " + push.path + "（仅本人可读）" : "";
  }
  if (push.lastSendError) {
    note("最近一次推送未能发出：" + push.lastSendError, "error");
  }
}

function take(view) {
  push.targets = Array.isArray(view && view.targets) ? view.targets : [];
  push.path = view && typeof view.path === "string" ? view.path : "";
  push.enabledCount = push.targets.filter((t) => t.enabled !== false).length;
  writePushEnabledCount(push.enabledCount);
}

export async function loadPushConfig() {
  try {
    take(await window.desktopApi.push({ action: "config" }));
    render();
  } catch (err) {
    note("读取推送配置失败：" + errorText(err), "error");
  }
}

// The rows as the native half's save reads them: an empty address or secret field keeps what
// is stored.
function editedTargets() {
  return [...box().querySelectorAll(".push-target")].map((row) => {
    const value = (selector) => row.querySelector(selector).value.trim();
    const edit = {
      kind: row.querySelector(".push-kind").value,
      name: value(".push-name"),
      url: value(".push-url") || null,
      secret: value(".push-secret") || null,
      minLevel: row.querySelector(".push-level").value,
      enabled: row.querySelector(".push-enabled").checked,
    };
    if (row.dataset.id) {
      edit.id = row.dataset.id;
    }
    return edit;
  });
}

async function onSave() {
  try {
    take(await window.desktopApi.push({ action: "save", targets: editedTargets() }));
    render();
    note("推送配置已保存", "ok");
  } catch (err) {
    note("保存失败：" + errorText(err), "error");
  }
}

function onAdd() {
  const list = box();
  list.querySelector(".push-empty")?.remove();
  list.append(targetRow({ kind: "wecom", minLevel: "L2", enabled: true }));
}

// Reads the outcome back until nothing is queued any more (or a while has passed).
function pollStatus(times) {
  clearTimeout(push.refreshTimer);
  push.refreshTimer = setTimeout(async () => {
    await loadPushConfig();
    const queued = push.targets.some((t) => t.status && t.status.pending > 0);
    if (queued && times > 1) {
      pollStatus(times - 1);
    }
  }, STATUS_POLL_MS);
}

async function sendTest(targetId) {
  try {
    const args = targetId ? { action: "test", targetId } : { action: "test" };
    const answer = await window.desktopApi.push(args);
    note(`测试消息已交给 ${answer.queued} 个目标，结果稍后显示在各目标下`, "normal");
    pollStatus(STATUS_POLL_TIMES);
  } catch (err) {
    note("测试推送失败：" + errorText(err), "error");
  }
}

// One raised alert to the push targets. Not awaited by the caller: the answer only tells what
// was queued; what became of it shows in the panel.
export function pushAlert(alert) {
  if (push.enabledCount === 0 || !window.desktopApi || !window.desktopApi.push) {
    return;
  }
  window.desktopApi.push({ action: "send", alert }).then(
    () => {
      push.lastSendError = "";
      clearTimeout(push.refreshTimer);
      push.refreshTimer = setTimeout(loadPushConfig, AFTER_SEND_REFRESH_MS);
    },
    (err) => {
      push.lastSendError = errorText(err);
      render();
    },
  );
}

// The alert as the native command reads it, from the scan's result of one stock.
// A price alert goes without a level (the native half names it 价格提醒).
export function pushAlertFrom(item, latest, kinds, price) {
  const number = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  return {
    code: item.code,
    name: item.name || "",
    level: /^L[123]$/.test(latest.level) ? latest.level : "",
    levelLabel: typeof latest.level_label === "string" ? latest.level_label : "",
    kinds: Array.isArray(kinds) ? kinds : [],
    reasons: Array.isArray(latest.reasons)
      ? latest.reasons.filter((r) => typeof r === "string")
      : [],
    price: number(price),
    changePct: number(latest.change_pct),
    score: number(latest.score),
    time: new Date().toLocaleString("zh-CN", { hour12: false }),
  };
}

export function bindPushPanel() {
  const bind = (id, handler) => document.getElementById(id)?.addEventListener("click", handler);
  bind("pushAddBtn", onAdd);
  bind("pushSaveBtn", onSave);
  bind("pushTestBtn", () => sendTest(null));
  // Read when the user opens the panel, not at every page start.
  document
    .querySelector('.sub-tab[data-subtab="push"]')
    ?.addEventListener("click", () => loadPushConfig());
}
