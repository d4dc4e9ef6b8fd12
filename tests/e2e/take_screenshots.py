#!/usr/bin/env python3
"""Takes the README's screenshots from the real app under Xvfb against the simulated market
(seeded random events, clock moved by hand): docs/screenshots/monitor.png, setup.png,
detail.png (the detail view of a stock with a scripted surge) and radar.png (全市场异动 after
a few minutes of the whole market).

    python3 tests/e2e/take_screenshots.py [APP_BINARY] [OUT_DIR]

Not part of the test run; run it after changing the page's look.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
APP_ARG = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "vornitel")
OUT = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(REPO, "docs",
                                                                         "screenshots"))
sys.argv[1:] = [APP_ARG, OUT]

import test_app as t  # noqa: E402


def show(ctx):
    market = ctx["market"]
    env = dict(market.env, VORNITEL_AUTH_BASE=ctx["auth"].base)
    profile = t.Profile()
    ctx["profile"] = profile
    ctx["driver"] = t.Driver(ctx["display"].display, t.APP, profile, env, OUT)
    app = t.start_app(ctx)
    app.wait("document.getElementById('main').hidden === false", 40)

    # The radar first, on the market's morning (its passes move the clock by hand to 11:25).
    # Taken after the monitor's passes and the detail view, the app under WebDriver has crashed
    # a few radar passes in, in WebKit's JS engine as it let go of a message context.
    app.tab("radar")
    app.set_field("radarMode", "always")
    app.set_field("radarInterval", "600")  # passes by hand only
    # Started late in the morning, the radar judges moves once it has seen five minutes.
    for minute in range(12, 26):
        t.radar_pass(app, market, "11:%02d" % minute)
    app.shot("radar.png")
    app.click("#radarToggleBtn")
    market.set_clock("10:20")

    app.tab("setup")
    app.set_field("keyword", "平安")
    app.click("#searchBtn")
    app.wait("document.querySelectorAll('#searchResults button.chip').length > 1", 30)
    app.js("document.querySelectorAll('#searchResults button.chip')"
           ".forEach((c) => c.click());")
    app.click("#autoPickBtn")
    app.wait("/自动选股(完成|失败)/.test(document.getElementById('status').textContent)", 180)

    app.tab("monitor")
    app.set_field("monitorSec", "10")
    app.set_field("monitorMode", "always")
    mark = t.scans_of(market, t.SURGE_CODE)
    app.click("#toggleMonitorBtn")
    t.wait_passes(app, market, mark, 1)
    for hhmm in ("10:40", "11:00"):
        market.set_clock(hhmm)
        t.wait_passes(app, market, t.scans_of(market, t.SURGE_CODE), 1)
    app.click("#toggleMonitorBtn")  # stop, so the badge and button hold still
    app.shot("monitor.png")
    t.open_detail(app, "latestBody", t.SURGE_CODE)
    t.time.sleep(1)  # the charts paint on the next frames
    app.shot("detail.png")
    app.click("#detailCloseBtn")
    app.wait("!document.getElementById('detailView').open", 10)
    t.time.sleep(1)  # let the window repaint without the dialog before the next picture
    app.tab("setup")
    app.js("document.getElementById('keyword').value = '';"
           "document.getElementById('status').textContent = '';")
    app.shot("setup.png")


def main():
    os.makedirs(OUT, exist_ok=True)
    ctx = {}
    try:
        ctx["display"] = t.VirtualDisplay()
        ctx["market"] = t.Market("--seed", "7", "--date", "2026-12-14", "--start", "10:20",
                                 "--speed", "0", "--event", t.SURGE_CODE + ",10:35,spike")
        ctx["auth"] = t.AccountService(t.ACCOUNTD, "--dev-auto-confirm", "1")
        show(ctx)
    except Exception:
        if ctx.get("driver") is not None:
            sys.stderr.write("app stderr:\n" + ctx["driver"].app_stderr()[-4000:] + "\n")
        raise
    finally:
        if ctx.get("app") is not None:
            ctx["app"].s.delete()
        for key in ("driver", "market", "auth", "display"):
            if ctx.get(key) is not None:
                ctx[key].stop()
        if ctx.get("profile") is not None:
            ctx["profile"].remove()
        for name in os.listdir(OUT):
            if name.startswith("webdriver-") and name.endswith(".log"):
                os.remove(os.path.join(OUT, name))


if __name__ == "__main__":
    main()
