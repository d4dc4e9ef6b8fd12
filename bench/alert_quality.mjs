#!/usr/bin/env node
// Alert quality of the watchlist monitor on simulated trading days.
//
//   node bench/alert_quality.mjs [--cli PATH] [--old-cli PATH] [--rule PATH]
//                                [--stocks N] [--days D] [--seed S] [--interval W] [--json]
//                                [--misses]
//
// N stocks are watched over D simulated days of the market simulator (realistic days, no
// random events). Each stock-day is either calm or carries one scripted event (a three-minute
// surge at six times the day's average minute, or a 2.5 % jump or dive over five minutes), half
// and half. The simulator's clock stands still and is stepped one market minute at a time
// (09:30-11:30, 13:00-15:00); at every minute each stock is scanned once with the detect_track
// call the page makes (code, name, compareInterval W), through `vornitel-cli serve`, one
// process per binary kept for the whole run, like an app left open over the days.
//
// Two rules decide which triggered results raise an alert: the page's own rule function
// (--rule, default ui/alert_rule.js, loaded as the page's module) and the rule it replaced
// (raise when `latest.triggered` and the key date|score|level differs from the last raised
// one). Both run on the answers of both binaries: --cli (default build/vornitel-cli) and, when
// given, --old-cli (a build of the code before the change; bench/alert_quality.sh makes one).
//
// Printed per combination: alerts per calm stock-day, the share of events raised within five
// minutes of their start (and the mean delay of those), alerts per event stock-day. --misses
// also lists, for the page's rule, every event not raised in time with what the scans said.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "..");

// Watched stocks: all boards, prices from a few yuan to over a thousand.
const STOCKS = [
  ["000001", "平安银行"],
  ["600519", "贵州茅台"],
  ["300750", "宁德时代"],
  ["601318", "中国平安"],
  ["688981", "中芯国际"],
  ["002594", "比亚迪"],
  ["600036", "招商银行"],
  ["000858", "五粮液"],
  ["601012", "隆基绿能"],
  ["300059", "东方财富"],
  ["000725", "京东方A"],
  ["601398", "工商银行"],
  ["600030", "中信证券"],
  ["002475", "立讯精密"],
  ["600276", "恒瑞医药"],
  ["000333", "美的集团"],
  ["688256", "寒武纪"],
  ["601899", "紫金矿业"],
  ["002230", "科大讯飞"],
  ["600900", "长江电力"],
  ["920185", "贝特瑞"],
  ["603259", "药明康德"],
  ["000651", "格力电器"],
  ["300015", "爱尔眼科"],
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
      ", default 10)] [--days D (default 6)]\n" +
      "       [--seed S (default 7)] [--interval W (default 30)] [--json] [--misses]\n",
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    cli: path.join(ROOT, "build", "vornitel-cli"),
    oldCli: null,
    rule: path.join(ROOT, "ui", "alert_rule.js"),
    stocks: 10,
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

// The rule the page used before: every triggered result whose date-score-level key differs
// from the stock's last raised key (kept across days, as the saved watchlist kept it).
const oldRule = {
  empty: () => ({ lastKey: "" }),
  decide(memory, latest) {
    if (!latest || latest.triggered !== true) return { raise: false, memory };
    const key = String(latest.date ?? "") + "-" + String(latest.score) + "-" + String(latest.level);
    if (key === memory.lastKey) return { raise: false, memory };
    return { raise: true, memory: { lastKey: key } };
  },
};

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
  };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const rules = { "new rule": await pageRule(opts.rule, opts.interval), "old rule": oldRule };
  const binaries = [["new ratio", opts.cli]];
  if (opts.oldCli) binaries.push(["old ratio", opts.oldCli]);
  const events = schedule(opts);
  const stocks = STOCKS.slice(0, opts.stocks);
  // Interrupted, the children would outlive the script: the simulator keeps its ports open.
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.once(signal, () => {
      for (const child of CHILDREN) child.kill();
      process.exit(130);
    });
  }
  const market = await startMarket(opts, events);
  const serves = binaries.map(([, cli]) => startServe(cli, market.env));
  const began = Date.now();

  // memory[binary][rule][code], tally[binary][rule]
  const memory = binaries.map(() =>
    Object.fromEntries(
      Object.entries(rules).map(([name, rule]) => [
        name,
        Object.fromEntries(stocks.map(([code]) => [code, rule.empty()])),
      ]),
    ),
  );
  const tally = binaries.map(() =>
    Object.fromEntries(Object.keys(rules).map((n) => [n, newTally()])),
  );
  let calls = 0;
  let failures = 0;

  try {
    for (let day = 0; day < opts.days; day++) {
      // Alerts of this day per binary, rule and stock: the scan minutes they were raised at.
      const raisedAt = binaries.map(() =>
        Object.fromEntries(
          Object.keys(rules).map((n) => [
            n,
            Object.fromEntries(stocks.map(([code]) => [code, []])),
          ]),
        ),
      );
      const seen = binaries.map(() =>
        Object.fromEntries(stocks.map(([code]) => [code, new Map()])),
      );
      let today = "";
      for (const minute of scanMinutes()) {
        today = (await market.setClock(day, minute)).date;
        const answers = await Promise.all(
          serves.map((serve) =>
            Promise.all(
              stocks.map(([code, name]) =>
                serve.call("detect_track", { code, name, compareInterval: opts.interval }),
              ),
            ),
          ),
        );
        answers.forEach((perStock, b) => {
          perStock.forEach((answer, s) => {
            calls++;
            const code = stocks[s][0];
            if (!answer.ok) {
              failures++;
              return;
            }
            seen[b][code].set(minute, answer.ok.latest);
            for (const [name, rule] of Object.entries(rules)) {
              const out = rule.decide(memory[b][name][code], answer.ok.latest, today);
              memory[b][name][code] = out.memory;
              if (out.raise) raisedAt[b][name][code].push(minute);
            }
          });
        });
      }
      binaries.forEach((_, b) => {
        for (const name of Object.keys(rules)) {
          const t = tally[b][name];
          for (const [code] of stocks) {
            const at = raisedAt[b][name][code];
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
            } else {
              const said = (m) => {
                const l = seen[b][code].get(m);
                return (
                  hhmm(m) + " " + l.level + " " + l.score + " " + (l.reasons || []).join(" / ")
                );
              };
              const window = [];
              for (let m = ev.start; m <= ev.start + RAISE_WINDOW; m++) {
                const l = seen[b][code].get(m);
                if (l && l.triggered) window.push(said(m));
              }
              t.missed.push({
                code,
                day,
                kind: ev.kind,
                start: hhmm(ev.start),
                raised: at.map(said),
                triggeredInWindow: window,
              });
            }
          }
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

  const rows = [];
  binaries.forEach(([ratio, cli], b) => {
    for (const name of Object.keys(rules)) {
      const t = tally[b][name];
      rows.push({
        rule: name,
        ratio,
        cli,
        calmStockDays: t.calmDays,
        alertsPerCalmStockDay: t.calmDays ? t.calmAlerts / t.calmDays : null,
        eventStockDays: t.eventDays,
        eventsRaisedWithin5Min: t.eventDays ? t.raised / t.eventDays : null,
        meanDelayMin: t.delays.length
          ? t.delays.reduce((x, y) => x + y, 0) / t.delays.length
          : null,
        alertsPerEventStockDay: t.eventDays ? t.eventAlerts / t.eventDays : null,
        ...(opts.misses ? { missed: t.missed } : {}),
      });
    }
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
    "rule      ratio       alerts/calm stock-day  events raised <=5 min  mean delay  alerts/event stock-day",
  );
  for (const r of rows) {
    console.log(
      r.rule.padEnd(10) +
        r.ratio.padEnd(12) +
        fmt(r.alertsPerCalmStockDay, 2).padStart(21) +
        (r.eventStockDays
          ? `${fmt(100 * r.eventsRaisedWithin5Min, 0)} % (${Math.round(r.eventsRaisedWithin5Min * r.eventStockDays)}/${r.eventStockDays})`
          : "-"
        ).padStart(23) +
        (r.meanDelayMin === null ? "-" : fmt(r.meanDelayMin, 1) + " min").padStart(12) +
        fmt(r.alertsPerEventStockDay, 2).padStart(24),
    );
  }
  console.log("");
  for (const r of rows) {
    if (!opts.misses || r.rule !== "new rule") continue;
    console.log("");
    console.log(
      `events the page's rule did not raise within ${RAISE_WINDOW} minutes (${r.ratio}):`,
    );
    for (const m of r.missed) {
      console.log(`  ${m.code} day ${m.day}: ${m.kind} at ${m.start}`);
      for (const w of m.raised) console.log("      raised    " + w);
      for (const w of m.triggeredInWindow) console.log("      triggered " + w);
    }
  }
  console.log("");
  console.log(
    `calm stock-days: ${rows[0].calmStockDays}, event stock-days: ${rows[0].eventStockDays}; ` +
      "ratio = the binary answering detect_track (" +
      binaries.map(([n, c]) => n + ": " + c).join(", ") +
      ")",
  );
}

main().catch((err) => {
  process.stderr.write("alert_quality: " + (err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
