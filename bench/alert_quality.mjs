#!/usr/bin/env node
// Alert quality of the watchlist monitor on simulated trading days, per volatility class and
// per sensitivity preset.
//
//   node bench/alert_quality.mjs [--cli PATH] [--old-cli PATH] [--rule PATH]
//                                [--stocks N] [--days D] [--seed S] [--interval W] [--json]
//                                [--misses]
//
// N stocks are watched over D simulated days of the market simulator (realistic days, no
// random events). Each stock has its daily volatility pinned to one of four classes (1, 2, 4
// and 6 %; the 6 % stocks on ChiNext, STAR or Beijing, whose price limits allow it), the
// classes taken in turn. Each stock-day is either calm or carries one scripted event sized to
// the stock (a three-minute surge at six times the day's average minute, or a jump or dive of
// 1.25 daily volatilities over five minutes), half and half. The simulator's clock stands still
// and is stepped one market minute at a time (09:30-11:30, 13:00-15:00); at every minute each
// stock is scanned once by each variant below through `vornitel-cli serve`, one process per
// variant kept for the whole run, like an app left open over the days:
//   balanced/stock, strict/stock, loose/stock  the page's call (preset, scale "stock")
//   fixed                                       the call without the new arguments (the
//                                               thresholds before the stock's scale)
//   old binary (--old-cli)                      a build of earlier code, the call without them
// What is raised is decided by the page's own rule (--rule, default ui/alert_rule.js).
//
// Printed per variant and class: alerts per calm stock-day, the share of events raised within
// five minutes of their start (and the mean delay of those), alerts per event stock-day.
// --misses also lists every event not raised in time with what the scans said.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "..");

// Watched stocks with their volatility class (daily volatility, percent), classes in turn so
// that any --stocks N spreads over them. 6 % only where the board's limit is 20 % or 30 %.
const STOCKS = [
  ["601398", "工商银行", 1],
  ["600519", "贵州茅台", 2],
  ["002594", "比亚迪", 4],
  ["688256", "寒武纪", 6],
  ["600900", "长江电力", 1],
  ["000858", "五粮液", 2],
  ["601012", "隆基绿能", 4],
  ["300750", "宁德时代", 6],
  ["600036", "招商银行", 1],
  ["000333", "美的集团", 2],
  ["300059", "东方财富", 4],
  ["920185", "贝特瑞", 6],
  ["601318", "中国平安", 1],
  ["600276", "恒瑞医药", 2],
  ["002475", "立讯精密", 4],
  ["688981", "中芯国际", 6],
];
const CLASSES = [1, 2, 4, 6];
// The calls compared: the page's (preset and the stock's scale) and the call without them.
const VARIANTS = [
  ["balanced/stock", { preset: "balanced", scale: "stock" }],
  ["strict/stock", { preset: "strict", scale: "stock" }],
  ["loose/stock", { preset: "loose", scale: "stock" }],
  ["fixed", {}],
];
const EVENT_KINDS = ["surge", "jump", "dive"];
const FIRST_DATE = "2026-12-14"; // a Monday; only a label
const RAISE_WINDOW = 5; // minutes from an event's start within which it counts as raised
const CHILDREN = []; // the simulator and the serve processes, ended on an interrupt

function usage(message) {
  if (message) {
    process.stderr.write("alert_quality: " + message + "\n");
  }
  process.stderr.write(
    "usage: node bench/alert_quality.mjs [--cli PATH] [--old-cli PATH] [--rule PATH]\n" +
      "       [--stocks N (1-" +
      STOCKS.length +
      ", default 12)] [--days D (default 6)]\n" +
      "       [--seed S (default 7)] [--interval W (default 30)] [--json] [--misses]\n",
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    cli: path.join(ROOT, "build", "vornitel-cli"),
    oldCli: null,
    rule: path.join(ROOT, "ui", "alert_rule.js"),
    stocks: 12,
    days: 6,
    seed: 7,
    interval: 30,
    json: false,
    misses: false,
  };
  const ints = {
    "--stocks": "stocks",
    "--days": "days",
    "--seed": "seed",
    "--interval": "interval",
  };
  const paths = { "--cli": "cli", "--old-cli": "oldCli", "--rule": "rule" };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--json") {
      opts.json = true;
    } else if (a === "--misses") {
      opts.misses = true;
    } else if (a === "-h" || a === "--help") {
      usage();
    } else if (a in ints || a in paths) {
      const v = argv[++i];
      if (v === undefined) {
        usage(a + " needs a value");
      }
      if (a in paths) {
        opts[paths[a]] = path.resolve(v);
      } else {
        if (!/^\d+$/.test(v)) {
          usage(a + " needs a whole number, got " + v);
        }
        opts[ints[a]] = Number(v);
      }
    } else {
      usage("unknown argument " + a);
    }
  }
  if (opts.stocks < 1 || opts.stocks > STOCKS.length) {
    usage("--stocks must be 1 to " + STOCKS.length);
  }
  if (opts.days < 1 || opts.interval < 1) {
    usage("--days and --interval must be at least 1");
  }
  return opts;
}

// A small seeded generator (mulberry32), so a seed gives the same schedule everywhere.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const hhmm = (m) =>
  String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0");

// The minutes the page scans in its default mode: 09:30-11:30 and 13:00-15:00.
function scanMinutes() {
  const out = [];
  for (let m = 570; m <= 690; m++) out.push(m);
  for (let m = 780; m <= 900; m++) out.push(m);
  return out;
}

// Stock-days alternate between calm and event days (stock i, day d: an event when i + d is
// odd), so both halves hold every stock. Events start where five more minutes of the same
// session follow, after the first half hour.
function schedule(opts) {
  const rand = generator(opts.seed);
  const starts = [];
  for (let m = 600; m <= 680; m++) starts.push(m);
  for (let m = 790; m <= 890; m++) starts.push(m);
  const events = new Map(); // "code|day" -> {kind, start}
  let k = 0;
  for (let d = 0; d < opts.days; d++) {
    for (let i = 0; i < opts.stocks; i++) {
      if ((i + d) % 2 === 1) {
        const start = starts[Math.floor(rand() * starts.length)];
        events.set(STOCKS[i][0] + "|" + d, { kind: EVENT_KINDS[k++ % EVENT_KINDS.length], start });
      }
    }
  }
  return events;
}

function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once("line", (line) => {
      rl.close();
      resolve(line);
    });
    child.once("exit", (code) => reject(new Error(what + " ended early (status " + code + ")")));
  });
}

async function startMarket(opts, events) {
  const args = [
    "-m",
    "tools.market_sim",
    "--seed",
    String(opts.seed),
    "--date",
    FIRST_DATE,
    "--start",
    "09:30",
    "--speed",
    "0",
    "--no-random-events",
  ];
  for (const [code, , pct] of STOCKS.slice(0, opts.stocks)) {
    args.push("--volatility", code + "=" + pct);
  }
  for (const [key, ev] of events) {
    const [code, day] = key.split("|");
    args.push("--event", [code, hhmm(ev.start), ev.kind, day].join(","));
  }
  const child = spawn("python3", args, { cwd: ROOT, stdio: ["ignore", "pipe", "inherit"] });
  CHILDREN.push(child);
  const ready = JSON.parse(await firstLine(child, "the market simulator"));
  const admin = ready.MARKET_SIM_ADMIN;
  const env = {};
  for (const [k, v] of Object.entries(ready)) {
    if (k.startsWith("VORNITEL_")) env[k] = v;
  }
  return {
    child,
    env,
    async setClock(day, minute) {
      const r = await fetch(admin + "/clock", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ day, time: hhmm(minute) }),
      });
      if (!r.ok) throw new Error("the simulator refused the clock: " + (await r.text()));
      return r.json();
    },
  };
}

// One `vornitel-cli serve` process: JSON Lines in, answers matched back by id.
function startServe(cli, env) {
  const child = spawn(cli, ["serve"], {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "inherit"],
  });
  CHILDREN.push(child);
  const pending = new Map();
  let nextId = 1;
  let failure = null;
  const fail = (err) => {
    failure = err;
    for (const p of pending.values()) p.reject(err);
    pending.clear();
  };
  child.on("error", fail);
  child.on("exit", (code) => fail(new Error(cli + " serve ended (status " + code + ")")));
  createInterface({ input: child.stdout }).on("line", (line) => {
    const msg = JSON.parse(line);
    const p = pending.get(msg.id);
    if (p) {
      pending.delete(msg.id);
      p.resolve(msg);
    }
  });
  return {
    call(cmd, args) {
      if (failure) return Promise.reject(failure);
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
    },
    async close() {
      child.removeAllListeners("exit");
      child.stdin.end();
      await new Promise((resolve) =>
        child.exitCode !== null ? resolve() : child.once("exit", resolve),
      );
    },
  };
}

// The page's rule, imported from its module.
async function pageRule(file, interval) {
  const mod = await import(pathToFileURL(path.resolve(file)).href);
  if (typeof mod.decideAlert !== "function" || typeof mod.emptyAlertMemory !== "function") {
    throw new Error(file + " does not export decideAlert and emptyAlertMemory");
  }
  return {
    empty: () => mod.emptyAlertMemory(),
    decide: (memory, latest, today) =>
      mod.decideAlert(memory, latest, { today, compareInterval: interval }),
  };
}

function newTally() {
  return {
    calmDays: 0,
    calmAlerts: 0,
    eventDays: 0,
    eventAlerts: 0,
    raised: 0,
    delays: [],
    missed: [],
    calmKinds: {}, // trigger kinds of the alerts raised on calm days
  };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const rule = await pageRule(opts.rule, opts.interval);
  const variants = VARIANTS.map(([name, args]) => [name, opts.cli, args]);
  if (opts.oldCli) variants.push(["old binary", opts.oldCli, {}]);
  const events = schedule(opts);
  const stocks = STOCKS.slice(0, opts.stocks);
  const classOf = Object.fromEntries(stocks.map(([code, , pct]) => [code, pct]));
  // Interrupted, the children would outlive the script: the simulator keeps its ports open.
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.once(signal, () => {
      for (const child of CHILDREN) child.kill();
      process.exit(130);
    });
  }
  const market = await startMarket(opts, events);
  const serves = variants.map(([, cli]) => startServe(cli, market.env));
  const began = Date.now();

  // memory[variant][code]; tally[variant][class]
  const memory = variants.map(() =>
    Object.fromEntries(stocks.map(([code]) => [code, rule.empty()])),
  );
  const tally = variants.map(() => Object.fromEntries(CLASSES.map((c) => [c, newTally()])));
  let calls = 0;
  let failures = 0;

  try {
    for (let day = 0; day < opts.days; day++) {
      // Alerts of this day per variant and stock: the scan minutes they were raised at.
      const raisedAt = variants.map(() => Object.fromEntries(stocks.map(([code]) => [code, []])));
      const seen = variants.map(() => Object.fromEntries(stocks.map(([code]) => [code, new Map()])));
      let today = "";
      for (const minute of scanMinutes()) {
        today = (await market.setClock(day, minute)).date;
        const answers = await Promise.all(
          serves.map((serve, v) =>
            Promise.all(
              stocks.map(([code, name]) =>
                serve.call("detect_track", {
                  code,
                  name,
                  compareInterval: opts.interval,
                  ...variants[v][2],
                }),
              ),
            ),
          ),
        );
        answers.forEach((perStock, v) => {
          perStock.forEach((answer, s) => {
            calls++;
            const code = stocks[s][0];
            if (!answer.ok) {
              failures++;
              return;
            }
            seen[v][code].set(minute, answer.ok.latest);
            const out = rule.decide(memory[v][code], answer.ok.latest, today);
            memory[v][code] = out.memory;
            if (out.raise) {
              raisedAt[v][code].push(minute);
              if (!events.get(code + "|" + day)) {
                const t = tally[v][classOf[code]];
                for (const k of answer.ok.latest.kinds || ["?"]) t.calmKinds[k] = (t.calmKinds[k] || 0) + 1;
              }
            }
          });
        });
      }
      variants.forEach((_, v) => {
        for (const [code] of stocks) {
          const t = tally[v][classOf[code]];
          const at = raisedAt[v][code];
          const ev = events.get(code + "|" + day);
          if (!ev) {
            t.calmDays++;
            t.calmAlerts += at.length;
            continue;
          }
          t.eventDays++;
          t.eventAlerts += at.length;
          const hit = at.find((m) => m >= ev.start && m <= ev.start + RAISE_WINDOW);
          if (hit !== undefined) {
            t.raised++;
            t.delays.push(hit - ev.start);
            continue;
          }
          const said = (m) => {
            const l = seen[v][code].get(m);
            return hhmm(m) + " " + l.level + " " + l.score + " " + (l.reasons || []).join(" / ");
          };
          const window = [];
          for (let m = ev.start; m <= ev.start + RAISE_WINDOW; m++) {
            const l = seen[v][code].get(m);
            if (l) window.push(said(m));
          }
          t.missed.push({
            code,
            day,
            kind: ev.kind,
            start: hhmm(ev.start),
            raised: at.map(said),
            scansInWindow: window,
          });
        }
      });
      if (!opts.json) {
        process.stderr.write(
          "alert_quality: day " +
            (day + 1) +
            "/" +
            opts.days +
            " (" +
            today +
            ") done, " +
            Math.round((Date.now() - began) / 1000) +
            " s\n",
        );
      }
    }
  } finally {
    await Promise.all(serves.map((s) => s.close()));
    market.child.kill();
  }

  const figures = (t) => ({
    calmStockDays: t.calmDays,
    alertsPerCalmStockDay: t.calmDays ? t.calmAlerts / t.calmDays : null,
    eventStockDays: t.eventDays,
    eventsRaised: t.raised,
    eventsRaisedWithin5Min: t.eventDays ? t.raised / t.eventDays : null,
    meanDelayMin: t.delays.length ? t.delays.reduce((x, y) => x + y, 0) / t.delays.length : null,
    alertsPerEventStockDay: t.eventDays ? t.eventAlerts / t.eventDays : null,
    calmAlertKinds: t.calmKinds,
  });
  const rows = [];
  variants.forEach(([variant, cli], v) => {
    const all = newTally();
    for (const c of CLASSES) {
      const t = tally[v][c];
      if (!t.calmDays && !t.eventDays) continue;
      rows.push({ variant, volatility: c, ...figures(t), ...(opts.misses ? { missed: t.missed } : {}) });
      all.calmDays += t.calmDays;
      all.calmAlerts += t.calmAlerts;
      all.eventDays += t.eventDays;
      all.eventAlerts += t.eventAlerts;
      all.raised += t.raised;
      all.delays.push(...t.delays);
    }
    rows.push({ variant, volatility: "all", ...figures(all), cli });
  });
  const summary = {
    stocks: opts.stocks,
    days: opts.days,
    seed: opts.seed,
    interval: opts.interval,
    rule: opts.rule,
    calls,
    failures,
    seconds: Math.round((Date.now() - began) / 100) / 10,
    rows,
  };
  if (opts.json) {
    process.stdout.write(JSON.stringify(summary, null, 2) + "\n");
    return;
  }
  const fmt = (x, d) => (x === null ? "-" : x.toFixed(d));
  console.log(
    `alert quality: ${opts.stocks} stocks x ${opts.days} days, seed ${opts.seed}, ` +
      `compareInterval ${opts.interval}, one scan a market minute`,
  );
  console.log(`${calls} detect_track calls, ${failures} failed, ${summary.seconds} s`);
  console.log("");
  console.log(
    "variant          vol   alerts/calm stock-day  events raised <=5 min  mean delay  alerts/event stock-day",
  );
  for (const r of rows) {
    console.log(
      r.variant.padEnd(16) +
        (r.volatility === "all" ? "all" : r.volatility + " %").padStart(5) +
        fmt(r.alertsPerCalmStockDay, 2).padStart(23) +
        (r.eventStockDays
          ? `${fmt(100 * r.eventsRaisedWithin5Min, 0)} % (${r.eventsRaised}/${r.eventStockDays})`
          : "-"
        ).padStart(23) +
        (r.meanDelayMin === null ? "-" : fmt(r.meanDelayMin, 1) + " min").padStart(12) +
        fmt(r.alertsPerEventStockDay, 2).padStart(24),
    );
  }
  if (opts.misses) {
    for (const r of rows) {
      if (!r.missed || !r.missed.length) continue;
      console.log("");
      console.log(`not raised within ${RAISE_WINDOW} minutes (${r.variant}, ${r.volatility} %):`);
      for (const m of r.missed) {
        console.log(`  ${m.code} day ${m.day}: ${m.kind} at ${m.start}`);
        for (const w of m.raised) console.log("      raised    " + w);
        for (const w of m.scansInWindow) console.log("      scan      " + w);
      }
    }
  }
  console.log("");
  const first = rows.find((r) => r.volatility === "all");
  console.log(
    `calm stock-days: ${first.calmStockDays}, event stock-days: ${first.eventStockDays} ` +
      "(per variant)",
  );
}

main().catch((err) => {
  process.stderr.write("alert_quality: " + (err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
