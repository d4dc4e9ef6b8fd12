#!/usr/bin/env python3
"""Startup and memory cost of the desktop app next to a bare WebKitGTK window.

    bench/shell/startup_memory.py [--runs N] [--app build/vornitel] [--baseline OTHER_APP]

For each program and each rendering mode ("compositing": WebKit's default, hardware
acceleration on; "software": WEBKIT_DISABLE_COMPOSITING_MODE=1) it starts the program N times
under Xvfb, each time with fresh XDG folders (no saved state, no web cache), and reports
medians of:
  - cold start to first paint: from the exec of the program to the page's first contentful
    paint (the page's paint timing, placed on the wall clock with performance.timeOrigin);
  - total PSS of the program and all its WebKit processes, 2 s after that paint.
The programs are started by WebKitWebDriver (with --automation), which is how the page's paint
timing is read; both programs are measured the same way. The bare window (bare_window.c, built
here with the system compiler) shows a one-character page.

With --baseline, another build of the app (say, of the commit before a change) takes the bare
window's place, so a change is measured by alternating before/after runs.

The app renders in software when started normally (it keeps WebKit's default only under
WebDriver, whose screenshots need compositing), so its "software" row is what users get.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "shell"))
import webdriver  # noqa: E402

WRAPPER = """#!/bin/sh
# Records the wall-clock time of the exec and the program's process id, then becomes it.
date +%s%N >"$BENCH_DIR/exec_ns"
echo $$ >"$BENCH_DIR/pid"
exec "$BENCH_BINARY" "$@"
"""


def build_bare(out_dir):
    out = os.path.join(out_dir, "bare_window")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(HERE, "bare_window.c")] + flags,
                   check=True)
    return out


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_kib(pid):
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(display, binary, env_extra, work):
    run_dir = tempfile.mkdtemp(dir=work)
    wrapper = os.path.join(run_dir, "launch.sh")
    with open(wrapper, "w") as f:
        f.write(WRAPPER)
    os.chmod(wrapper, 0o755)
    profile = webdriver.Profile()
    env = {"BENCH_DIR": run_dir, "BENCH_BINARY": binary,
           "VORNITEL_AUTH_BASE": "http://127.0.0.1:9", **env_extra}
    driver = webdriver.Driver(display, binary, profile, env, run_dir)
    try:
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": wrapper, "args": ["--automation"]}}}}
        sid = webdriver.request("POST", driver.base + "/session", caps)["sessionId"]
        session = webdriver.Session(driver, sid)
        paint = webdriver.wait_until(lambda: session.execute(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "return p ? performance.timeOrigin + p.startTime : null;"), 30, "first paint")
        with open(os.path.join(run_dir, "exec_ns")) as f:
            exec_ms = int(f.read()) / 1e6
        with open(os.path.join(run_dir, "pid")) as f:
            pid = int(f.read())
        # Let the page settle (scripts, first requests) before reading memory.
        remaining = paint / 1000 + 2.0 - time.time()
        if remaining > 0:
            time.sleep(remaining)
        memory = pss_kib(pid) / 1024
        session.delete()
        return paint - exec_ms, memory
    finally:
        driver.stop()
        profile.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--app", default=os.path.join(REPO, "build", "vornitel"))
    parser.add_argument("--baseline", help="another app build to compare with, instead of the "
                        "bare window")
    args = parser.parse_args()
    app = os.path.abspath(args.app)
    for binary in [app] + ([os.path.abspath(args.baseline)] if args.baseline else []):
        if not os.access(binary, os.X_OK):
            sys.exit(f"no app at {binary}: build it first (cmake --build build --target vornitel)")
    work = tempfile.mkdtemp(prefix="vornitel-bench-")
    display = webdriver.VirtualDisplay()
    try:
        other = ("baseline", os.path.abspath(args.baseline)) if args.baseline else (
            "bare", build_bare(work))
        modes = [("compositing", {}), ("software", {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})]
        print(f"{args.runs} runs each, medians; load average {os.getloadavg()[0]:.1f} at start")
        print(f"{'program':<10} {'compositing':<12} {'first paint ms':>15} {'PSS MiB':>9}")
        programs = (other, ("vornitel", app))
        for mode, env in modes:
            # Runs alternate between the programs, so a change in the machine's load falls on both.
            results = {name: [] for name, _ in programs}
            for _ in range(args.runs):
                for name, binary in programs:
                    results[name].append(one_run(display.display, binary, env, work))
            for name, _ in programs:
                paint = statistics.median(r[0] for r in results[name])
                pss = statistics.median(r[1] for r in results[name])
                print(f"{name:<10} {mode:<12} {paint:>15.0f} {pss:>9.1f}", flush=True)
        print(f"load average {os.getloadavg()[0]:.1f} at end")
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
