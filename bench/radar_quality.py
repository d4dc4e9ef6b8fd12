#!/usr/bin/env python3
"""Radar alert quality on the simulated whole market (about 5,400 stocks, seeded events).

  python3 bench/radar_quality.py [--cli build/vornitel-cli] [--seed 7] [--preset balanced]
                                 [--from 09:31] [--to 15:00] [--json]

Starts the simulator (its clock stopped, stepped one session minute at a time) and one
`vornitel-cli serve`, calls market_scan once per minute, applies the page's raise rule per stock
(one memory per stock per day: a stock raises again only at a higher level or with a kind not
seen within the window) and reports:
  calm_per_minute   raised alerts of stocks outside any event (from a minute before it starts to
                    five minutes after it ends), per scanned minute: the target is at most 2
  recall_2min       share of the day's seeded events with a raised alert of their stock at most
                    two minutes after the event's first minute: the target is at least 95 %
  answered_2min     the same for an alert of the stock in market_scan's answer, raised or not
                    (the raise rule holds back a second event of a kind already raised for
                    that stock within the window)
  pass_s            mean wall time of one pass (simulator included)
The events are the simulator's own, read from an identical market built here (same seed, date).
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tools.market_sim import market as mk  # noqa: E402
from tools.market_sim import whole_market as wm  # noqa: E402

DATE = datetime.date(2026, 12, 14)
WINDOW = 15  # the page's raise-rule window for radar alerts (RADAR_WINDOW_MIN)
RANK = {"L1": 1, "L2": 2, "L3": 3}
# Minutes an event lasts after its first, by kind; selloff climbs for 20 minutes before.
SPAN = {"spike": 1, "rise": 4, "drop": 4, "selloff": 10, "turnover": 30, "surge": 3,
        "jump": 5, "dive": 5}
LEAD = {"selloff": 20}


def raise_rule(memory, code, minute, level, kinds):
    recent = [a for a in memory.get(code, []) if minute - a[0] < WINDOW]
    higher = all(RANK.get(level, 1) > RANK.get(a[1], 1) for a in recent)
    seen = {k for a in recent for k in a[2]}
    new_kind = any(k not in seen for k in kinds)
    if not higher and not new_kind:
        memory[code] = recent
        return False
    memory[code] = recent + [(minute, level, kinds)]
    return True


def hhmm(m):
    return "%02d:%02d" % (m // 60, m % 60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "vornitel-cli"))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--preset", default="balanced")
    ap.add_argument("--from", dest="start", default="09:31")
    ap.add_argument("--to", dest="end", default="15:00")
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()

    market = wm.WholeMarket(seed=args.seed, start_date=DATE, clock=mk.Clock(speed=0))
    events = []  # (code, first minute of day, kind)
    windows = {}  # code -> [(from, to)]
    for st in market.stocks:
        for idx, kind in market.events_of(st, 0):
            start = mk.SESSION[idx]
            events.append((st.code, start, kind))
            lead = LEAD.get(kind, 0)
            end_idx = min(len(mk.SESSION) - 1, idx + SPAN.get(kind, 5))
            windows.setdefault(st.code, []).append(
                (mk.SESSION[max(0, idx - lead)] - 1, mk.SESSION[end_idx] + 5))

    state_dir = os.path.join("/tmp", "radar-quality-%d" % os.getpid())
    sim = subprocess.Popen(
        [sys.executable, "-m", "tools.market_sim", "--seed", str(args.seed), "--speed", "0",
         "--date", DATE.isoformat(), "--start", "09:30", "--no-loop", "--state-dir", state_dir],
        cwd=ROOT, stdout=subprocess.PIPE, text=True)
    ready = json.loads(sim.stdout.readline())
    env = dict(os.environ, **{k: v for k, v in ready.items() if k.startswith("VORNITEL_")})
    cli = subprocess.Popen([args.cli, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True, env=env)

    def set_clock(minute):
        req = urllib.request.Request(
            ready["MARKET_SIM_ADMIN"] + "/clock",
            data=json.dumps({"time": hhmm(minute), "day": 0, "speed": 0}).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(req, timeout=30).read()

    memory = {}
    raised = []  # (minute, code, level, kinds)
    answered = {}  # code -> minutes with an alert in the answer
    passes = 0
    wall = 0.0
    failed_pages = 0
    minutes = [m for m in mk.SESSION if mk.parse_hhmm(args.start) <= m <= mk.parse_hhmm(args.end)]
    try:
        for m in minutes:
            set_clock(m)
            t0 = time.time()
            cli.stdin.write(json.dumps({"id": m, "cmd": "market_scan",
                                        "args": {"preset": args.preset}}) + "\n")
            cli.stdin.flush()
            answer = json.loads(cli.stdout.readline())
            wall += time.time() - t0
            passes += 1
            if "ok" not in answer:
                print("pass %s failed: %s" % (hhmm(m), answer.get("error")), file=sys.stderr)
                continue
            ok = answer["ok"]
            failed_pages += ok["failed_pages"]
            for a in ok["alerts"]:
                answered.setdefault(a["code"], []).append(m)
                if raise_rule(memory, a["code"], m, a["level"], a["kinds"]):
                    raised.append((m, a["code"], a["level"], a["kinds"]))
    finally:
        cli.stdin.close()
        cli.wait(timeout=60)
        sim.terminate()
        sim.wait(timeout=30)

    def in_event(code, minute):
        return any(lo <= minute <= hi for lo, hi in windows.get(code, []))

    scanned_minutes = [m for m in minutes if m >= mk.OPEN_MIN + 10]
    calm = [r for r in raised if not in_event(r[1], r[0])]
    by_code = {}
    for m, code, _, _ in raised:
        by_code.setdefault(code, []).append(m)
    first = mk.parse_hhmm(args.start) + 10
    last = mk.parse_hhmm(args.end) - 2
    judged = [e for e in events if first <= e[1] <= last]
    found = [e for e in judged if any(e[1] <= m <= e[1] + 2 for m in by_code.get(e[0], []))]
    in_answer = [e for e in judged if any(e[1] <= m <= e[1] + 2 for m in answered.get(e[0], []))]
    per_kind = {}
    for e in judged:
        k = per_kind.setdefault(e[2], [0, 0])
        k[0] += 1
        k[1] += e in found
    calm_kinds = {}
    for r in calm:
        for k in r[3]:
            calm_kinds[k] = calm_kinds.get(k, 0) + 1
    report = {
        "seed": args.seed,
        "preset": args.preset,
        "stocks": len(market.stocks),
        "passes": passes,
        "raised": len(raised),
        "calm_raised": len(calm),
        "calm_per_minute": round(len(calm) / max(1, len(scanned_minutes)), 2),
        "events": len(judged),
        "recall_2min": round(len(found) / max(1, len(judged)), 3),
        "answered_2min": round(len(in_answer) / max(1, len(judged)), 3),
        "recall_by_kind": {k: "%d/%d" % (v[1], v[0]) for k, v in sorted(per_kind.items())},
        "calm_kinds": calm_kinds,
        "failed_pages": failed_pages,
        "pass_s": round(wall / max(1, passes), 2),
    }
    if args.json:
        print(json.dumps(report, ensure_ascii=False))
    else:
        for k, v in report.items():
            print("%-16s %s" % (k, v))


if __name__ == "__main__":
    main()
