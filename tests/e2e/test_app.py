#!/usr/bin/env python3
"""End-to-end test of the real desktop app under Xvfb, driven through WebKitWebDriver, against
the simulated market and the account service vornitel-accountd.

    test_app.py APP_BINARY ARTIFACT_DIR

One user's day, in order: sign in through the QR gate (the code sent to the official account
arrives at the service as a signed push); search 平安 and add a result; let the
auto-pick add candidates; start monitoring in the fixed-frequency mode and see the tables fill;
a scripted volume surge raises exactly one row in the alert history; the surging stock's detail
view shows its daily chart with signals and its minute chart with the alert; after a restart of
the app the watchlist, the settings and the history are back and the alert is not raised again.
Last, the demo's promise: on the next trading day, with the clock running as in the demo and
the demo's repeated surge, monitoring started late in the afternoon raises an alert within a
minute.

The market's clock stands still at 10:00 (quiet market, one scripted surge of 000001 at 10:05)
and only the test moves it, so what each scan sees is known.
"""

import json
import os
import re
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "shell"))

from standins import AccountService, Market  # noqa: E402
from webdriver import Driver, Profile, VirtualDisplay  # noqa: E402

APP = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(REPO, "build", "vornitel")
ARTIFACTS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(REPO, "tests",
                                                                               "artifacts")
ACCOUNTD = os.path.join(os.path.dirname(APP), "vornitel-accountd")
STATE_KEY = "vornitel-desktop-state-v1"
SURGE_CODE = "000001"


def log(text):
    print("e2e: " + text, flush=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class App:
    """Page-level helpers over one WebDriver session."""

    def __init__(self, session):
        self.s = session

    def js(self, body, *args):
        return self.s.execute(body, *args)

    def wait(self, expression, timeout=30):
        """Polls a page expression twice a second: frequent driver calls keep the app's UI loop
        busy and slow down the very answers being waited for."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.js("return (%s);" % expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("timed out waiting for " + expression)
            time.sleep(0.5)

    def click(self, selector):
        self.js("document.querySelector(arguments[0]).click();", selector)

    def set_field(self, element_id, value):
        self.js("""
            const f = document.getElementById(arguments[0]);
            f.value = arguments[1];
            f.dispatchEvent(new Event('input', { bubbles: true }));
            f.dispatchEvent(new Event('change', { bubbles: true }));
        """, element_id, value)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def tab(self, name):
        self.click(".main-tab[data-tab='%s']" % name)

    def subtab(self, name):
        self.click(".sub-tab[data-subtab='%s']" % name)

    def saved(self):
        raw = self.js("return localStorage.getItem(arguments[0]);", STATE_KEY)
        return json.loads(raw) if raw else None

    def rows(self, body_id):
        """Text cells of a table body's rows, the placeholder row left out."""
        return self.js("""
            return [...document.getElementById(arguments[0]).rows]
              .filter((r) => !r.classList.contains('empty-row'))
              .map((r) => [...r.cells].map((c) => c.textContent.trim()));
        """, body_id)

    def signed_in(self):
        return self.js("""
            return document.getElementById('loginGate').hidden === true &&
                   document.getElementById('main').hidden === false;""")

    def shot(self, name):
        path = os.path.join(ARTIFACTS, name)
        self.s.screenshot(path)
        log("screenshot " + path)


def scans_of(market, code):
    """How many minute requests for a code the market has answered (one per stock per pass)."""
    return len(market.requests("minute", code))


def wait_passes(app, market, since, count, timeout=240):
    """Waits until `count` scan passes after the mark `since` (a scans_of count taken before
    the action that starts them) have asked for the surging stock and finished."""
    deadline = time.monotonic() + timeout
    while scans_of(market, SURGE_CODE) < since + count:
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for %d more scan passes" % count)
        time.sleep(0.5)
    # On a loaded machine a page-to-native answer can take many seconds to come back.
    app.wait("!document.getElementById('scanStatus').textContent.startsWith('检测中')", 240)


def open_detail(app, body_id, code):
    """Opens a stock's detail view from a table and waits until both chart panels and the
    analysis beside the daily chart have settled (drawn, or an error shown)."""
    app.click("#%s button.stock-link[data-code='%s']" % (body_id, code))
    app.wait("document.getElementById('detailView').open", 10)
    app.wait("""['dailyChart', 'minuteChart'].every((id) => {
                  const s = document.getElementById(id).dataset.state;
                  return s && s !== 'loading';
                }) && document.getElementById('detailSummary').dataset.state !== 'loading' &&
                document.querySelector('#dailyChart .chart-canvas').dataset.markers !== undefined
             """, 120)
    return app.js("""
        const data = (id) => ({
          state: document.getElementById(id).dataset.state,
          message: document.querySelector('#' + id + ' .chart-overlay').textContent,
          ...document.querySelector('#' + id + ' .chart-canvas').dataset,
        });
        return { daily: data('dailyChart'), minute: data('minuteChart'),
                 summary: document.getElementById('detailSummary').textContent };""")


def check_detail_view(app):
    """The surging stock's detail view, from the alert history: a year of daily bars with the
    daily signals marked, today's minutes with the alert marked; and the daily analysis in the
    tables."""
    log("open the detail view of %s from the alert history" % SURGE_CODE)
    view = open_detail(app, "historyBody", SURGE_CODE)
    daily, minute = view["daily"], view["minute"]
    check(daily["state"] == "ready", "daily chart: %r" % daily)
    check(int(daily["candles"]) >= 200 and daily["volume"] == daily["candles"],
          "a year of daily bars: %r" % daily)
    check(int(daily["ma20"]) == int(daily["candles"]) - 19, "MA20: %r" % daily)
    check(int(daily["markers"]) >= 1, "daily signals marked: %r" % daily)
    check(minute["state"] == "ready", "minute chart: %r" % minute)
    check(int(minute["price"]) >= 30 and minute["average"] == minute["price"], "minutes: %r" % minute)
    check(minute["markers"] == "1", "the 10:06 alert is marked: %r" % minute)
    check("命中率" in view["summary"], "analysis beside the chart: %r" % view["summary"])
    time.sleep(1)  # the charts paint on the next frames
    app.shot("e2e-detail.png")
    app.click("#detailCloseBtn")
    app.wait("!document.getElementById('detailView').open", 10)
    # The analysis the view asked for is the one the tables show (once a day per stock).
    app.subtab("latest")
    app.wait("document.getElementById('hitRate').textContent !== '回测命中率 --'", 120)
    row = next(r for r in app.rows("latestBody") if r[0] == "平安银行")
    check(row[4] != "-", "趋势研判 of the daily analysis: %r" % row)
    app.subtab("history")


def start_app(ctx):
    session = ctx["driver"].new_session()
    app = App(session)
    ctx["app"] = app
    app.wait("document.readyState === 'complete'")
    return app


def run(ctx):
    market, display = ctx["market"], ctx["display"]
    env = dict(market.env, VORNITEL_AUTH_BASE=ctx["auth"].base)
    profile = Profile()
    ctx["profile"] = profile
    driver = Driver(display.display, APP, profile, env, ARTIFACTS)
    ctx["driver"] = driver

    log("start the app and sign in: the code under the QR picture goes to the official account")
    auth = ctx["auth"]
    app = start_app(ctx)
    app.wait("!document.getElementById('loginGate').hidden || "
             "!document.getElementById('main').hidden", 30)
    check(not app.signed_in(), "a new profile starts at the sign-in gate")
    app.wait("document.getElementById('qrImage').naturalWidth > 0", 30)
    app.wait("document.getElementById('loginStatus').textContent === '等待扫码...'", 30)
    app.shot("e2e-sign-in.png")
    code = auth.pending_code()
    check(code is not None, "a pending QR session")
    reply = auth.send_code("o-e2e-user", code)
    check(reply.status == 200 and "登录成功" in reply.text(), "push reply: %s" % reply.text())
    app.wait("document.getElementById('main').hidden === false", 40)
    check(app.signed_in(), "signed in")
    user = json.loads(app.js("return localStorage.getItem('auth_user');"))
    check(user["nickname"] == "微信用户" and user["status"] == "active", "user: %r" % user)
    check(app.js("return !!localStorage.getItem('auth_token');"), "the token is kept")

    log("search 平安 and add 平安银行")
    app.tab("setup")
    app.set_field("keyword", "平安")
    app.click("#searchBtn")
    app.wait("document.querySelectorAll('#searchResults button.chip').length > 0", 120)
    chips = app.js("return [...document.querySelectorAll('#searchResults button.chip')]"
                   ".map((c) => c.textContent);")
    check(any("平安银行" in c and SURGE_CODE in c for c in chips), "chips: %r" % chips)
    check(all(re.search(r"\((0|3|6|92|8|4)\d+\)$", c) for c in chips),
          "only A-share results: %r" % chips)
    app.js("""
        const chip = [...document.querySelectorAll('#searchResults button.chip')]
          .find((c) => c.textContent.includes('(' + arguments[0] + ')'));
        chip.click();""", SURGE_CODE)
    app.wait("!!document.querySelector('#watchlistBody tr[data-code=\"%s\"]')" % SURGE_CODE, 10)

    log("auto-pick candidates")
    app.click("#autoPickBtn")
    app.wait("/自动选股(完成|失败)/.test(document.getElementById('status').textContent)", 300)
    status = app.text("status")
    check("自动选股完成" in status, "auto-pick: %s" % status)
    picked = int(re.search(r"已加入 (\d+) 只", status).group(1))
    check(picked >= 1, status)
    saved = app.saved()
    codes = [w["code"] for w in saved["watchlist"]]
    check(codes[0] == SURGE_CODE and len(codes) >= 2, "watchlist: %r" % codes)
    chip_text = app.js("return document.getElementById('searchResults').textContent;")
    check(picked >= 1 and "候选监控池" not in chip_text, "real candidates, not placeholders")
    app.shot("e2e-setup.png")

    log("start monitoring every 10 s in the fixed-frequency mode")
    app.tab("monitor")
    app.set_field("monitorSec", "10")
    app.set_field("monitorMode", "always")
    mark = scans_of(market, SURGE_CODE)
    app.click("#toggleMonitorBtn")
    app.wait("document.getElementById('toggleMonitorBtn').textContent.includes('停止监控')", 10)
    wait_passes(app, market, mark, 1)
    names = {w["name"] for w in app.saved()["watchlist"]}
    latest = app.rows("latestBody")
    check({r[0] for r in latest} == names, "latest-alerts rows %r for %r" % (latest, names))
    check(all("首次记录 10:00" in r[6] for r in latest), "first records: %r" % latest)
    watch = app.rows("watchlistBody")
    check(watch and all(r[1] == "未触发" for r in watch), "watchlist states: %r" % watch)
    check(app.rows("historyBody") == [], "no alert before the surge")
    check("固定频率扫描" in app.text("monitorHint"), app.text("monitorHint"))

    log("the market moves to 10:06, past the surge of %s at 10:05" % SURGE_CODE)
    market.set_clock("10:06")
    app.wait("document.querySelectorAll('#historyBody tr:not(.empty-row)').length > 0", 240)
    app.shot("e2e-monitor.png")  # the latest-alerts table with the surge, before the next pass
    # Later passes see the same minute again ("数据未更新") and raise nothing new.
    wait_passes(app, market, scans_of(market, SURGE_CODE), 2)
    history = app.rows("historyBody")
    check(len(history) == 1, "exactly one alert row: %r" % history)
    row = history[0]
    check(row[1] == "平安银行" and row[2] == SURGE_CODE, "alert row: %r" % row)
    check(row[3].endswith("10:06") and "爆量" in row[4] and "爆量" in row[7], "alert row: %r" % row)
    app.subtab("history")
    app.shot("e2e-history.png")
    check_detail_view(app)
    app.subtab("latest")
    app.tab("setup")
    app.shot("e2e-setup-watchlist.png")
    app.tab("monitor")
    before = app.saved()
    key = next(w["lastAlertKey"] for w in before["watchlist"] if w["code"] == SURGE_CODE)
    check(key.startswith("10:06-") and key.endswith("-L3"), "saved alert key %r" % key)

    log("restart the app")
    ctx["app"].s.delete()
    ctx["app"] = None
    check(driver.app_exit_status() == 0, "the app exits cleanly: %s" % driver.app_stderr()[-2000:])
    app = start_app(ctx)
    app.wait("document.getElementById('main').hidden === false", 40)
    after = app.saved()
    check([w["code"] for w in after["watchlist"]] == [w["code"] for w in before["watchlist"]],
          "watchlist kept")
    check(after["alertHistory"] == before["alertHistory"], "history kept")
    check(app.js("return [document.getElementById('monitorSec').value,"
                 "document.getElementById('monitorMode').value];") == ["10", "always"],
          "settings restored")
    check(len(app.rows("historyBody")) == 1, "history shown after the restart")
    # A stored session starts with monitoring off; the user switches it on again.
    check(app.text("toggleMonitorBtn").strip() == "开始监控", "monitoring starts off")
    log("monitoring again: two passes later the alert has not come back")
    mark = scans_of(market, SURGE_CODE)
    app.click("#toggleMonitorBtn")
    wait_passes(app, market, mark, 2)
    history = app.rows("historyBody")
    check(len(history) == 1, "still one alert row: %r" % history)
    key_after = next(w["lastAlertKey"] for w in app.saved()["watchlist"] if w["code"] == SURGE_CODE)
    check(key_after == key, "alert key kept: %r" % key_after)
    check_late_start(app, market)
    check_radar(app, market)


RADAR_CODE = "600036"


def radar_pass(app, market, hhmm):
    """One radar pass at the market time `hhmm`: switching the radar on scans at once."""
    market.admin("POST", "clock", {"time": hhmm, "speed": 0})
    if "停止" in app.text("radarToggleBtn"):
        app.click("#radarToggleBtn")
    app.click("#radarToggleBtn")
    # The whole market is some 55 pages: allow for a loaded machine.
    app.wait("document.getElementById('radarStats').textContent.endsWith(%s)"
             % json.dumps("最近一次 " + hhmm), 120)
    log("radar pass %s: %d rows" % (hhmm, len(app.rows("radarBody"))))


def check_radar(app, market):
    """全市场异动 in the real window: the whole (calm) market read page by page, one stock's
    spike raised in the table with its level and kind."""
    log("全市场异动: two passes over the whole market, a spike of %s in between" % RADAR_CODE)
    market.admin("POST", "events", {"code": RADAR_CODE, "time": "14:22", "kind": "spike",
                                    "day": 1})
    app.tab("radar")
    app.set_field("radarMode", "always")
    app.set_field("radarInterval", "600")  # passes by hand only
    radar_pass(app, market, "14:20")
    stats = app.text("radarStats")
    # Every page read; only the suspended few are left out of the scanned rows.
    counts = re.search(r"已扫描 (\d+)/(\d+) · 失败页 0 ", stats)
    check(counts is not None and int(counts[2]) - 20 < int(counts[1]) <= int(counts[2]) and
          int(counts[2]) > 5000, "the whole market scanned: %r" % stats)
    check(app.rows("radarBody") == [], "the day's first pass raises nothing")
    radar_pass(app, market, "14:22")
    rows = app.rows("radarBody")
    mine = [r for r in rows if any(RADAR_CODE in c for c in r)]
    check(len(mine) == 1, "one row for the spike: %r" % rows)
    check("L3" in " ".join(mine[0]) and "爆量" in " ".join(mine[0]), "graded: %r" % mine[0])
    app.shot("e2e-radar.png")
    app.click("#radarToggleBtn")


def check_late_start(app, market):
    """The demo's first alert comes within about a minute of 开始监控, however late it is
    pressed: on day 1 the market repeats the demo's surge every 30 session minutes and its
    clock runs at the demo's speed (one simulated minute a second)."""
    log("the next trading day, clock running from 13:40: start monitoring late")
    app.click("#toggleMonitorBtn")
    app.wait("document.getElementById('toggleMonitorBtn').textContent.includes('开始监控')", 10)
    market.admin("POST", "clock", {"day": 1, "time": "13:40", "speed": 1})
    time.sleep(5)  # the afternoon goes on without the monitor
    before = len(app.rows("historyBody"))
    started = time.monotonic()
    app.click("#toggleMonitorBtn")
    # The promise is "within about a minute" of the press; polled twice a second.
    app.wait("document.querySelectorAll('#historyBody tr:not(.empty-row)').length > %d" % before,
             60)
    log("alert %.0f s after 开始监控" % (time.monotonic() - started))
    row = app.rows("historyBody")[0]
    check(row[2] == SURGE_CODE and ("爆量" in row[4] or "放量" in row[4]), "alert row: %r" % row)
    app.click("#toggleMonitorBtn")


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    ctx = {}
    failed = False
    try:
        ctx["display"] = VirtualDisplay()
        ctx["market"] = Market("--seed", "7", "--date", "2026-12-14", "--start", "10:00",
                               "--speed", "0", "--calm", "--event", SURGE_CODE + ",10:05,spike",
                               "--repeat", SURGE_CODE + ",30,spike,1")
        ctx["auth"] = AccountService(ACCOUNTD)
        started = time.monotonic()
        run(ctx)
        log("passed in %.0f s" % (time.monotonic() - started))
    except Exception:
        failed = True
        traceback.print_exc()
        app = ctx.get("app")
        if app is not None:
            try:
                app.shot("e2e-failure.png")
            except Exception:
                pass
        if ctx.get("driver") is not None:
            sys.stderr.write("app stderr:\n" + ctx["driver"].app_stderr()[-4000:] + "\n")
    finally:
        app = ctx.get("app")
        if app is not None:
            try:
                app.s.delete()
            except Exception:
                pass
        for key in ("driver", "market", "auth", "display", "profile"):
            thing = ctx.get(key)
            if thing is not None:
                try:
                    thing.remove() if key == "profile" else thing.stop()
                except Exception:
                    traceback.print_exc()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
