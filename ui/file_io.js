// Watchlist import and export. Import: a text or CSV file from broker software or typed by hand,
// in UTF-8 or GBK, is read into codes (SH600519, 600519.SH, sz000001 or the bare six digits),
// shown as a preview (new, already watched, not understood) and added only when the user
// confirms. Export: the watchlist and the alert history as CSV in UTF-8 with a BOM, so that
// spreadsheet software shows the Chinese text. Files go through the shell's native dialogs, or
// the browser's file input and download where there are none.
import { errorText, hasNativeFileDialogs } from "./desktop_api.js";
import { drawWatchlist } from "./monitor.js";
import { el, setStatus } from "./rendering.js";
import { newWatchItem, saveState, state } from "./saved_state.js";

const CODE_HEADERS = ["代码", "证券代码", "股票代码", "code", "symbol", "ts_code", "证券代号"];
const NAME_HEADERS = ["名称", "证券名称", "股票名称", "简称", "证券简称", "name"];
const MAX_UNDERSTOOD_SHOWN = 20;

// ---- reading ----

// Bytes -> {text, encoding}. A UTF-8 BOM or valid UTF-8 is UTF-8; a UTF-16 BOM (the "Unicode
// text" of spreadsheet software) is UTF-16; anything else is read as GBK (GB18030, its superset),
// the encoding of Chinese broker software.
export function decodeImportBytes(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) {
    return { text: new TextDecoder("utf-8").decode(b.subarray(3)), encoding: "UTF-8" };
  }
  if (b[0] === 0xff && b[1] === 0xfe) {
    return { text: new TextDecoder("utf-16le").decode(b.subarray(2)), encoding: "UTF-16" };
  }
  try {
    return { text: new TextDecoder("utf-8", { fatal: true }).decode(b), encoding: "UTF-8" };
  } catch {
    return { text: new TextDecoder("gb18030").decode(b), encoding: "GBK" };
  }
}

// One cell -> six-digit code, or null. Takes SH600519, sh.600519, 600519.SH, 600519.SS,
// sz000001, BJ830799, the bare digits, and spreadsheet wrappings such as ="000001" or '000001.
export function parseCode(cell) {
  let s = String(cell ?? "").trim();
  s = s
    .replace(/^="?|"$/g, "")
    .replace(/^['"]|['"]$/g, "")
    .trim();
  const m =
    /^(?:SH|SZ|BJ)[.\-_]?(\d{6})$/i.exec(s) ||
    /^(\d{6})[.\-_]?(?:SH|SZ|BJ|SS)$/i.exec(s) ||
    /^(\d{6})$/.exec(s);
  return m ? m[1] : null;
}

function splitCells(line) {
  const cells = [];
  let cur = "";
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        cur += '"';
        i += 1;
      } else if (c === '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c === '"' && cur.trim() === "") {
      quoted = true;
      cur = "";
    } else if (c === "," || c === "\t" || c === ";" || c === "|" || c === "，") {
      cells.push(cur.trim());
      cur = "";
    } else {
      cur += c;
    }
  }
  cells.push(cur.trim());
  // A line without separators is split at spaces, as lists are typed: "600519 贵州茅台".
  return cells.length === 1 && /\s/.test(cells[0]) ? cells[0].split(/\s+/) : cells;
}

function headerIndex(cells, words) {
  return cells.findIndex((c) =>
    words.includes(
      c
        .replace(/^\uFEFF/, "")
        .trim()
        .toLowerCase(),
    ),
  );
}

function looksLikeName(cell) {
  return (
    cell.length > 0 &&
    cell.length <= 20 &&
    /[\u4e00-\u9fffA-Za-z]/.test(cell) &&
    parseCode(cell) === null &&
    !/^[\d.+\-%]+$/.test(cell)
  );
}

// Text -> {entries: [{code, name, line}], junk: [{line, text}]}. The code column is the one
// its header names, else the column where codes stand most often; a row whose code column says
// nothing still counts when exactly one of its cells is a code. A row of codes only ("600519,
// 000001") gives them all. Duplicates keep their first line.
export function parseImportText(text) {
  const rows = String(text)
    .split(/\r\n|\r|\n/)
    .map((raw, i) => ({ raw, line: i + 1, cells: splitCells(raw) }))
    .filter((r) => r.raw.trim() !== "");
  let codeCol = -1;
  let nameCol = -1;
  let headerLine = 0;
  for (const r of rows.slice(0, 10)) {
    const lowered = r.cells.map((c) => c.toLowerCase());
    const c = headerIndex(lowered, CODE_HEADERS);
    if (c >= 0) {
      codeCol = c;
      nameCol = headerIndex(lowered, NAME_HEADERS);
      headerLine = r.line;
      break;
    }
  }
  if (codeCol < 0) {
    const counts = new Map();
    for (const r of rows) {
      r.cells.forEach((cell, i) => {
        if (parseCode(cell)) {
          counts.set(i, (counts.get(i) || 0) + 1);
        }
      });
    }
    let best = 0;
    for (const [col, n] of counts) {
      if (n > best || (n === best && col < codeCol)) {
        best = n;
        codeCol = col;
      }
    }
  }
  const seen = new Set();
  const entries = [];
  const junk = [];
  for (const r of rows) {
    if (r.line <= headerLine) {
      continue;
    }
    const codesInRow = r.cells.map(parseCode).filter(Boolean);
    let found = [];
    if (headerLine === 0 && codesInRow.length > 1 && codesInRow.length === r.cells.length) {
      found = codesInRow.map((code) => ({ code, name: "" }));
    } else {
      const code = parseCode(r.cells[codeCol]) || (codesInRow.length === 1 ? codesInRow[0] : null);
      if (code) {
        let name = nameCol >= 0 ? (r.cells[nameCol] ?? "").trim() : "";
        if (!name && nameCol < 0) {
          name = r.cells.find(looksLikeName) || "";
        }
        found = [{ code, name: name.slice(0, 20) }];
      }
    }
    if (found.length === 0) {
      junk.push({ line: r.line, text: r.raw.trim().slice(0, 60) });
    }
    for (const f of found) {
      if (!seen.has(f.code)) {
        seen.add(f.code);
        entries.push({ ...f, line: r.line });
      }
    }
  }
  return { entries, junk };
}

// What an import would do to `watchlist` (a Map by code).
export function previewImport(parsed, watchlist) {
  const fresh = parsed.entries.filter((e) => !watchlist.has(e.code));
  const already = parsed.entries.filter((e) => watchlist.has(e.code));
  return { fresh, already, junk: parsed.junk };
}

// ---- writing ----

// "SH"/"SZ"/"BJ" by the first digits, as the quote requests choose the market.
function marketOf(code) {
  if (/^92/.test(code) || /^[48]/.test(code)) {
    return "BJ";
  }
  return /^[569]/.test(code) ? "SH" : "SZ";
}

// The code as 600519.SH: unambiguous, imported back as it is, and a spreadsheet keeps its
// leading zeros.
function codeCell(code) {
  return /^\d{6}$/.test(code) ? code + "." + marketOf(code) : String(code ?? "");
}

// One CSV field: quoted when needed; a text that a spreadsheet would run as a formula (=, +,
// -, @ at the start) gets a leading apostrophe.
function csvField(value) {
  if (value === null || value === undefined) {
    return "";
  }
  if (typeof value === "number") {
    return Number.isFinite(value) ? String(value) : "";
  }
  let s = String(value);
  if (/^[=+\-@\t\r]/.test(s)) {
    s = "'" + s;
  }
  return /[",\r\n]/.test(s) ? '"' + s.replaceAll('"', '""') + '"' : s;
}

function csvText(header, rows) {
  const lines = [header, ...rows].map((r) => r.map(csvField).join(","));
  return "\uFEFF" + lines.join("\r\n") + "\r\n";
}

export function watchlistCsv(watchlist) {
  const rows = [...watchlist.values()].map((item) => [codeCell(item.code), item.name ?? ""]);
  return csvText(["代码", "名称"], rows);
}

export function alertHistoryCsv(history) {
  const rows = history.map((r) => [
    r.detectTime,
    r.name,
    codeCell(r.code),
    r.alertTime,
    r.level,
    r.levelLabel,
    r.direction,
    r.score,
    r.volRatio,
    r.reasons,
  ]);
  return csvText(
    [
      "检测时刻",
      "证券名称",
      "证券代码",
      "预警时间",
      "信号级别",
      "级别标签",
      "方向",
      "评分",
      "量比",
      "量能形态详情",
    ],
    rows,
  );
}

// ---- files ----

function base64Bytes(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) {
    out[i] = bin.charCodeAt(i);
  }
  return out;
}

// The browser's way: a hidden file input. Resolves with {name, bytes}, or null when the user
// closes the chooser without a file.
function pickWithInput() {
  return new Promise((resolve) => {
    const input = el("input");
    input.type = "file";
    input.accept = ".csv,.txt,text/csv,text/plain";
    input.hidden = true;
    input.id = "importFileInput";
    input.addEventListener(
      "change",
      async () => {
        const file = input.files && input.files[0];
        input.remove();
        resolve(file ? { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) } : null);
      },
      { once: true },
    );
    input.addEventListener("cancel", () => {
      input.remove();
      resolve(null);
    });
    document.body.append(input);
    input.click();
  });
}

async function pickImportFile() {
  if (hasNativeFileDialogs()) {
    const picked = await window.desktopApi.pickOpenFile({ title: "导入自选股" });
    return picked && !picked.cancelled
      ? { name: picked.name, bytes: base64Bytes(picked.base64 || "") }
      : null;
  }
  return pickWithInput();
}

// Resolves with the saved file's name, or null when the user cancelled.
async function saveText(suggestedName, text, title) {
  if (hasNativeFileDialogs()) {
    const saved = await window.desktopApi.pickSaveFile({ title, suggestedName, text });
    return saved && !saved.cancelled ? saved.name : null;
  }
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  const link = el("a");
  link.href = url;
  link.download = suggestedName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return suggestedName;
}

function today() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  return String(d.getFullYear()) + pad(d.getMonth() + 1) + pad(d.getDate());
}

// ---- the controls ----

let pending = null; // the preview on show: {fresh, already, junk}

function entryText(e) {
  return e.name ? e.name + " " + e.code : e.code;
}

function renderPreview(box, preview, fileName, encoding) {
  box.replaceChildren();
  box.hidden = false;
  const { fresh, already, junk } = preview;
  box.append(
    el(
      "div",
      "import-summary",
      `${fileName}（${encoding}）：可新增 ${fresh.length} 只，已在自选 ${already.length} 只，` +
        `无法识别 ${junk.length} 行`,
    ),
  );
  const group = (title, items, className) => {
    if (items.length === 0) {
      return;
    }
    const list = el("div", "import-group " + className);
    list.append(el("span", "import-group-title", title));
    for (const text of items.slice(0, MAX_UNDERSTOOD_SHOWN)) {
      list.append(el("span", "import-item", text));
    }
    if (items.length > MAX_UNDERSTOOD_SHOWN) {
      list.append(el("span", "import-item", `… 另 ${items.length - MAX_UNDERSTOOD_SHOWN} 项`));
    }
    box.append(list);
  };
  group("新增", fresh.map(entryText), "import-fresh");
  group("已在自选", already.map(entryText), "import-already");
  group(
    "无法识别",
    junk.map((j) => `第 ${j.line} 行：${j.text}`),
    "import-junk",
  );
  const actions = el("div", "import-actions");
  const confirm = el("button", "btn primary small", `确认添加 ${fresh.length} 只`);
  confirm.type = "button";
  confirm.id = "importConfirmBtn";
  confirm.disabled = fresh.length === 0;
  const cancel = el("button", "btn ghost small", "取消");
  cancel.type = "button";
  cancel.id = "importCancelBtn";
  actions.append(confirm, cancel);
  box.append(actions);
}

async function onImport(box) {
  let file;
  try {
    file = await pickImportFile();
  } catch (err) {
    setStatus("导入失败：" + errorText(err), "error");
    return;
  }
  if (!file) {
    return;
  }
  const { text, encoding } = decodeImportBytes(file.bytes);
  pending = previewImport(parseImportText(text), state.watchlist);
  renderPreview(box, pending, file.name, encoding);
}

function onPreviewClick(event, box) {
  const button = event.target.closest("button");
  if (!button || !pending) {
    return;
  }
  if (button.id === "importConfirmBtn") {
    for (const e of pending.fresh) {
      if (!state.watchlist.has(e.code)) {
        state.watchlist.set(e.code, newWatchItem(e.code, e.name));
      }
    }
    drawWatchlist();
    saveState();
    setStatus(`已导入 ${pending.fresh.length} 只（${pending.already.length} 只已在自选）`, "ok");
  }
  if (button.id === "importConfirmBtn" || button.id === "importCancelBtn") {
    pending = null;
    box.hidden = true;
    box.replaceChildren();
  }
}

async function onExport(kind) {
  const watch = kind === "watchlist";
  try {
    const name = await saveText(
      (watch ? "自选股_" : "预警历史_") + today() + ".csv",
      watch ? watchlistCsv(state.watchlist) : alertHistoryCsv(state.alertHistory),
      watch ? "导出自选股" : "导出预警历史",
    );
    if (name) {
      setStatus("已导出到 " + name, "ok");
    }
  } catch (err) {
    setStatus("导出失败：" + errorText(err), "error");
  }
}

// Wires the import and export buttons and the preview box (elements of index.html).
export function bindFileControls() {
  const box = document.getElementById("importPreview");
  const bind = (id, handler) => {
    const node = document.getElementById(id);
    if (node) {
      node.addEventListener("click", handler);
    }
  };
  bind("importBtn", () => onImport(box));
  bind("exportWatchlistBtn", () => onExport("watchlist"));
  bind("exportHistoryBtn", () => onExport("history"));
  if (box) {
    box.addEventListener("click", (event) => onPreviewClick(event, box));
  }
}
