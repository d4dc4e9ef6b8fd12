// Desktop adapter: the only code that calls the shell's invoke function. It installs
// window.desktopApi, the one object the rest of the page calls the native commands through.
const BRIDGE_NOT_READY = "桌面端桥接未就绪，无法调用本地命令";

function findInvoke() {
  for (const holder of [window.__VORNITEL__, window.__VORNITEL_INTERNALS__]) {
    if (holder && typeof holder.invoke === "function") {
      return (cmd, args) => holder.invoke(cmd, args);
    }
  }
  return null;
}

async function invokeCommand(cmd, args) {
  const invoke = findInvoke();
  if (!invoke) {
    throw new Error(BRIDGE_NOT_READY);
  }
  return invoke(cmd, args);
}

// Missing, empty or zero arguments go over as null so the native defaults apply.
function orNull(value) {
  return value === undefined || value === null || value === "" || value === 0 ? null : value;
}

export function installDesktopApi() {
  if (window.desktopApi) {
    return;
  }
  window.desktopApi = {
    async searchStocks({ keyword, limit } = {}) {
      const items = await invokeCommand("search_stocks", {
        keyword,
        limit: limit === undefined ? 20 : limit,
      });
      return { items: Array.isArray(items) ? items : [] };
    },
    analyzeStock(payload) {
      return invokeCommand("analyze_stock", payload);
    },
    dailyBars({ code, count } = {}) {
      return invokeCommand("daily_bars", { code, count: orNull(count) });
    },
    minuteBars({ code } = {}) {
      return invokeCommand("minute_bars", { code });
    },
    detectTrack({ code, name, compareInterval, preset, scale, quote } = {}) {
      const interval = Number(compareInterval);
      return invokeCommand("detect_track", {
        code,
        name: name ? name : null,
        compareInterval: Number.isNaN(interval) || interval === 0 ? null : interval,
        preset: preset ? preset : null,
        scale: scale ? scale : null,
        // The newest price and the previous close, for the price alerts; only when asked.
        ...(quote === true ? { quote: true } : {}),
      });
    },
    marketScan({ preset, minAmount } = {}) {
      return invokeCommand("market_scan", { preset: orNull(preset), minAmount: orNull(minAmount) });
    },
    async autoPick(payload) {
      const p = payload || {};
      const items = await invokeCommand("auto_pick", {
        preset: orNull(p.preset),
        scoreThreshold: orNull(p.score_threshold),
        majorSpikeRatio: orNull(p.major_spike_ratio),
        confirmWindow: orNull(p.confirm_window),
        levelL1: orNull(p.level_l1),
        levelL2: orNull(p.level_l2),
        levelL3: orNull(p.level_l3),
        universeLimit: p.universeLimit || 50,
        pickTop: p.pickTop || 8,
      });
      return { items: Array.isArray(items) ? items : [] };
    },
    // Push targets and sends (see push_panel.js): {action, ...} as the native command reads it.
    push(args) {
      return invokeCommand("push", args);
    },
    // The shell's own file dialogs (see file_io.js): the user picks the file, the page never
    // names a path. Open answers {cancelled} or {name, size, base64}; save {cancelled} or {name}.
    pickOpenFile({ title } = {}) {
      return invokeCommand("pick_open_file", { title: title || null });
    },
    pickSaveFile({ title, suggestedName, text } = {}) {
      return invokeCommand("pick_save_file", { title: title || null, suggestedName, text });
    },
  };
}

// Whether the shell around the page has native file dialogs (the desktop app says so on its
// invoke holder); without them the page uses the browser's file input and download.
export function hasNativeFileDialogs() {
  for (const holder of [window.__VORNITEL__, window.__VORNITEL_INTERNALS__]) {
    if (holder && typeof holder.invoke === "function") {
      return holder.fileDialogs === true;
    }
  }
  return false;
}

// Command errors arrive as plain strings, the not-ready case as an Error.
export function errorText(err) {
  if (err instanceof Error) {
    return err.message;
  }
  if (typeof err === "string") {
    return err;
  }
  if (err && typeof err.message === "string") {
    return err.message;
  }
  return String(err);
}
