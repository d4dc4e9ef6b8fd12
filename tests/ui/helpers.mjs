// Shared pieces of the page tests: a static loopback server for ui/, Debian's chromium driven by
// playwright-core, and an init script that stands in for the desktop shell (a scripted invoke
// function, a recording Notification and a recording AudioContext).
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { readFile, mkdir } from "node:fs/promises";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = join(HERE, "..", "..", "ui");
export const ARTIFACTS_DIR = join(HERE, "..", "artifacts");
export const STORAGE_KEY = "vornitel-desktop-state-v1";
// The chart library the app embeds under this name, from the page's own npm tree.
export const CHART_SCRIPT = join(
  UI_DIR,
  "node_modules",
  "lightweight-charts",
  "dist",
  "lightweight-charts.standalone.production.js",
);
// The page opens on its sign-in gate unless a user is stored; the page tests start signed in.
export const SIGNED_IN_USER = { nickname: "测试员", status: "active" };

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The page's Content-Security-Policy as the desktop shell sends it: the directives of
// ui/content-security-policy.txt ('#' lines and blank lines dropped) joined by "; ", with the
// origin of the account-service address (`authBase`, by default the one in config.js) in place
// of {ACCOUNT_ORIGIN}.
export function contentSecurityPolicy(root = UI_DIR, authBase = undefined) {
  const config = readFileSync(join(root, "config.js"), "utf8");
  const account = new URL(authBase ?? config.match(/AUTH_BASE:\s*"([^"]+)"/)[1]).origin;
  return readFileSync(join(root, "content-security-policy.txt"), "utf8")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith("#"))
    .map((line) => line.replaceAll("{ACCOUNT_ORIGIN}", account))
    .join("; ");
}

// Serves ui/ on 127.0.0.1 with an ephemeral port, every answer under the page's
// Content-Security-Policy (naming `authBase`, by default config.js's), and the chart library
// under the name the app serves it by. Resolves with {url, close}.
export function startStaticServer(root = process.env.VORNITEL_UI_DIR || UI_DIR, authBase) {
  const policy = contentSecurityPolicy(root, authBase);
  const chartScript = process.env.VORNITEL_CHART_SCRIPT || CHART_SCRIPT;
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    const file =
      path === "/lightweight-charts.js"
        ? chartScript
        : normalize(join(root, path === "/" ? "index.html" : path));
    if (file !== chartScript && !file.startsWith(root + sep)) {
      res.writeHead(403, { "Content-Security-Policy": policy }).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": MIME[extname(file)] || "application/octet-stream",
        "Cache-Control": "no-store",
        "Content-Security-Policy": policy,
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Security-Policy": policy }).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VORNITEL_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its own scripts. `opts` is plain data:
//   bridge: "public" | "internal" | "both" | "none"  where the fake invoke lives
//   presetDesktopApi: true to define window.desktopApi before the page does
//   fileDialogs: true to mark the bridge as having the shell's native file dialogs
//   notification: "granted" | "default" | "denied" | "absent"
//   permissionAnswer: what requestPermission resolves with
//   audio: false to leave AudioContext undefined
function shellStandIn(opts) {
  const fake = {
    calls: [], // {cmd, args}
    rules: {}, // cmd -> (args) => {value} | {error} | {defer: true}
    pending: [], // deferred calls: {cmd, args, resolve, reject}
    notifications: [], // {title, body}
    permissionRequests: 0,
    tones: [], // {type, freq, gain: [[method, value, time]], start, stop, toDestination}
    permission: opts.notification,
  };
  window.__fake = fake;

  // Answers: {value} resolves, {error} rejects with that value (a plain string, as the shell
  // does), {defer: true} stays pending until the test settles it through fake.pending.
  const makeInvoke = (via) => (cmd, args) => {
    fake.calls.push({ via, cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
    const rule = fake.rules[cmd];
    const answer = rule ? rule(args) : { error: "no fake rule for " + cmd };
    if (answer && answer.defer) {
      return new Promise((resolve, reject) => fake.pending.push({ cmd, args, resolve, reject }));
    }
    if (answer && "error" in answer) {
      return Promise.reject(answer.error);
    }
    return Promise.resolve(answer ? answer.value : undefined);
  };
  // fileDialogs: the desktop shell's mark that it has native file dialogs.
  const holder = (via) =>
    Object.freeze(
      opts.fileDialogs ? { invoke: makeInvoke(via), fileDialogs: true } : { invoke: makeInvoke(via) },
    );
  if (opts.bridge === "public" || opts.bridge === "both") {
    window.__VORNITEL__ = holder("public");
  }
  if (opts.bridge === "internal" || opts.bridge === "both") {
    window.__VORNITEL_INTERNALS__ = holder("internal");
  }
  if (opts.presetDesktopApi) {
    window.desktopApi = { preset: true };
  }

  if (opts.notification === "absent") {
    delete window.Notification;
    window.Notification = undefined;
  } else {
    class FakeNotification {
      constructor(title, options) {
        fake.notifications.push({ title, body: options ? options.body : undefined });
      }
      static get permission() {
        return fake.permission;
      }
      static requestPermission() {
        fake.permissionRequests++;
        return Promise.resolve(opts.permissionAnswer || "denied");
      }
    }
    window.Notification = FakeNotification;
  }

  if (opts.audio === false) {
    window.AudioContext = undefined;
    window.webkitAudioContext = undefined;
  } else {
    const param = (log, initial) => ({
      value: initial,
      setValueAtTime(v, t) {
        log.push(["set", v, t]);
      },
      exponentialRampToValueAtTime(v, t) {
        log.push(["exp", v, t]);
      },
      linearRampToValueAtTime(v, t) {
        log.push(["lin", v, t]);
      },
    });
    class FakeAudioContext {
      constructor() {
        this.currentTime = 5;
        this.state = "running";
        this.destination = { isDestination: true };
      }
      resume() {
        return Promise.resolve();
      }
      close() {
        return Promise.resolve();
      }
      createGain() {
        const log = [];
        const node = { kind: "gain", log, gain: param(log, 1), targets: [] };
        node.connect = (target) => node.targets.push(target);
        return node;
      }
      createOscillator() {
        const freqLog = [];
        const tone = { type: "sine", freq: null, gain: null, start: null, stop: null };
        const osc = {
          kind: "osc",
          frequency: param(freqLog, 440),
          connect(target) {
            tone.gainNode = target;
          },
          start(t) {
            tone.start = t;
            tone.type = osc.type;
            tone.freq = freqLog.length ? freqLog[freqLog.length - 1][1] : osc.frequency.value;
            tone.gain = tone.gainNode ? tone.gainNode.log : null;
            tone.toDestination = Boolean(
              tone.gainNode && tone.gainNode.targets.some((t2) => t2 && t2.isDestination),
            );
            fake.tones.push(tone);
          },
          stop(t) {
            tone.stop = t;
          },
          type: "sine",
        };
        return osc;
      }
    }
    window.AudioContext = FakeAudioContext;
  }
}

// A browser context at the given viewport with the shell stand-in installed. Time zone is fixed
// to China so that the page's local clock reads as exchange time.
export async function openPage(browser, baseUrl, options = {}) {
  const opts = {
    bridge: "public",
    notification: "granted",
    permissionAnswer: "denied",
    audio: true,
    signedIn: true,
    ...options,
  };
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1200, height: 820 },
    timezoneId: "Asia/Shanghai",
    locale: "zh-CN",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err));
  // Anything the page's Content-Security-Policy blocks fails the test like a page error.
  page.on("console", (msg) => {
    if (msg.type() === "error" && /Content Security Policy/i.test(msg.text())) {
      errors.push(new Error(msg.text()));
    }
  });
  page.errors = errors;
  page.requests = [];
  page.on("request", (r) => page.requests.push(r.url()));
  await page.addInitScript(shellStandIn, {
    bridge: opts.bridge,
    notification: opts.notification,
    permissionAnswer: opts.permissionAnswer,
    audio: opts.audio,
    presetDesktopApi: Boolean(opts.presetDesktopApi),
    fileDialogs: Boolean(opts.fileDialogs),
  });
  // Nothing leaves the machine: the account service is answered here (a signed-in profile),
  // everything else that is not the loopback server is refused.
  await context.route(
    (url) => !url.href.startsWith(baseUrl),
    (route) =>
      route.request().url().includes("/api/user/profile")
        ? route.fulfill({ status: 200, contentType: "application/json", body: "{}" })
        : route.abort(),
  );
  if (opts.signedIn) {
    await page.addInitScript((user) => {
      if (!sessionStorage.getItem("__signedIn")) {
        sessionStorage.setItem("__signedIn", "1");
        localStorage.setItem("auth_token", "test-token");
        localStorage.setItem("auth_user", JSON.stringify(user));
      }
    }, SIGNED_IN_USER);
  }
  if (opts.clock) {
    // Let the page load on a running clock shortly before the test time, then stop it there:
    // from then on only the test moves time (runFor / pauseAt).
    await page.clock.install({ time: new Date(opts.clock.getTime() - 60000) });
  }
  if (opts.storage !== undefined) {
    // Seed the saved state before the page's first load, once (a reload keeps what the page
    // saved itself).
    await page.addInitScript(
      ({ key, value }) => {
        if (!sessionStorage.getItem("__seeded")) {
          sessionStorage.setItem("__seeded", "1");
          if (value === null) {
            localStorage.removeItem(key);
          } else {
            localStorage.setItem(key, value);
          }
        }
      },
      {
        key: STORAGE_KEY,
        value: typeof opts.storage === "string" ? opts.storage : JSON.stringify(opts.storage),
      },
    );
  }
  await page.goto(baseUrl);
  await page.waitForFunction(() => document.getElementById("watchlistBody").rows.length > 0);
  if (opts.clock) {
    await page.clock.pauseAt(opts.clock);
  }
  return { page, context };
}

// Installs answers for commands: `rules` maps a command to a function (args) => answer, given
// as source so it can run in the page. Answers: {value}, {error} or {defer: true}.
export async function setRules(page, rules, data) {
  await page.evaluate(
    ({ rules: sources, data: shared }) => {
      for (const [cmd, src] of Object.entries(sources)) {
        const fn = new Function("args", "data", src);
        window.__fake.rules[cmd] = (args) => fn(args, shared);
      }
    },
    { rules, data },
  );
}

// Canned answers per stock code for detect_track: `byCode` maps code -> answer object.
export async function answerDetectTrack(page, byCode) {
  await setRules(
    page,
    {
      detect_track:
        "const a = data[args.code]; return a === undefined ? {error: '未知代码: ' + args.code} : a;",
    },
    byCode,
  );
}

// Settles the oldest deferred call with an answer ({value} or {error}); returns its command and
// arguments.
export function settleNext(page, answer) {
  return page.evaluate((a) => {
    const call = window.__fake.pending.shift();
    if (!call) {
      throw new Error("no pending call");
    }
    if ("error" in a) {
      call.reject(a.error);
    } else {
      call.resolve(a.value);
    }
    return { cmd: call.cmd, args: JSON.parse(JSON.stringify(call.args)) };
  }, answer);
}

export function pendingCount(page) {
  return page.evaluate(() => window.__fake.pending.length);
}

export function fakeState(page) {
  return page.evaluate(() => ({
    calls: window.__fake.calls,
    notifications: window.__fake.notifications,
    permissionRequests: window.__fake.permissionRequests,
    tones: window.__fake.tones,
    pending: window.__fake.pending.length,
  }));
}

export function savedState(page) {
  return page.evaluate((key) => {
    const raw = localStorage.getItem(key);
    return raw === null ? null : JSON.parse(raw);
  }, STORAGE_KEY);
}

// Texts of the cells of every row of a table body.
export function tableRows(page, bodyId) {
  return page.$$eval(`#${bodyId} tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.trim())),
  );
}

export async function statusLine(page) {
  return page.$eval("#status", (n) => ({ text: n.textContent, type: n.dataset.type }));
}

export async function showTab(page, tab, subtab) {
  await page.click(`.main-tab[data-tab="${tab}"]`);
  if (subtab) {
    await page.click(`#tab-${tab} .sub-tab[data-subtab="${subtab}"]`);
  }
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS_DIR, name) });
}

// A triggered detect_track answer in the shape the native half returns.
export function triggered(
  code,
  name,
  { date = "10:31", score = 60.7, level = "L2", ...rest } = {},
) {
  const labels = { L1: "温和放量", L2: "明显放量", L3: "爆量" };
  return {
    value: {
      latest: {
        change_pct: 2.5,
        date,
        direction: "UP",
        drop_from_high: 0,
        level,
        level_label: labels[level] || "",
        price_change: 1.49,
        reasons: ["明显放量：10:31 成交量是平时的 3 倍", "涨幅扩大 1.5%，多方加速"],
        score,
        triggered: true,
        vol_ratio: 3.2,
        ...rest,
      },
      stock: { code, name },
    },
  };
}

export function calm(code, name, { date = "10:31", price = "12.30" } = {}) {
  return {
    value: {
      latest: {
        change_pct: 0.1,
        date,
        direction: "UP",
        drop_from_high: 0.2,
        level: "NONE",
        level_label: "",
        price_change: 0.05,
        reasons: [`价格稳定在 ${price}，暂无异动`],
        score: 1.5,
        triggered: false,
        vol_ratio: 1.1,
      },
      stock: { code, name },
    },
  };
}

// Polls a page predicate from Node with real sleeps, so it works while the page clock is paused.
export async function until(page, predicate, arg, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(predicate, arg);
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error("condition not met: " + predicate.toString());
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

export function scanDone(page) {
  return until(page, () => document.getElementById("scanStatus").dataset.state === "done");
}

// China time: "2026-12-16T20:00" -> Date.
export function chinaTime(text) {
  return new Date(text + ":00+08:00");
}
