#!/usr/bin/env python3
"""Tests of the real desktop app under Xvfb, driven through WebKitWebDriver.

    test_shell.py APP_BINARY ARTIFACT_DIR

Every app run gets temporary XDG folders. The account-service address points at a loopback
port with nothing behind it, so the page's sign-in requests fail locally. run.sh starts this in
a private network namespace when it can, so nothing can leave the machine; the one test whose
page would otherwise contact the compiled-in account service runs only there.
"""
import os
import sys
import traceback
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, Profile, VirtualDisplay, WebDriverError  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ORIGIN = "vornitel://localhost/"
DEAD_LOOPBACK = "http://127.0.0.1:9"
# The page's modules: every .js file in ui/, as the build embeds them (index.html loads app.js,
# which imports the rest).
PAGE_SCRIPTS = tuple(sorted(n for n in os.listdir(os.path.join(REPO, "ui")) if n.endswith(".js")))
# The chart library, embedded from the page's npm tree and served under a name of its own.
CHART_SCRIPT = os.path.join(REPO, "ui", "node_modules", "lightweight-charts", "dist",
                            "lightweight-charts.standalone.production.js")
ISOLATED = os.environ.get("VORNITEL_SHELL_NETNS") == "1"

APP = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
ARTIFACTS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(REPO, "tests",
                                                                               "artifacts")
TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_eq(actual, expected, what):
    if actual != expected:
        raise AssertionError(f"{what}: expected {expected!r}, got {actual!r}")


class Context:
    def __init__(self):
        self.display = VirtualDisplay()
        self.drivers = []
        self.profiles = []

    def profile(self):
        p = Profile()
        self.profiles.append(p)
        return p

    def start(self, profile=None, env=None):
        """A driver with the app's environment and a session on a fresh app process."""
        env = {"VORNITEL_AUTH_BASE": DEAD_LOOPBACK, **(env or {})}
        driver = Driver(self.display.display, APP, profile or self.profile(), env, ARTIFACTS)
        self.drivers.append(driver)
        session = driver.new_session()
        session.wait_for("document.readyState === 'complete'")
        return driver, session

    def close(self):
        for d in self.drivers:
            d.stop()
        for p in self.profiles:
            p.remove()
        self.display.stop()


def served(session, path):
    return session.await_js(
        "fetch(%r).then(async (r) => [r.status, r.headers.get('content-type'), await r.text()])"
        % path)["value"]


@test
def page_loads_from_the_app_origin(ctx):
    _, s = ctx.start()
    check_eq(s.get_url(), ORIGIN, "start address")
    facts = s.execute("return { secure: isSecureContext, origin: location.origin,"
                      " notifications: Notification.permission };")
    check_eq(facts["secure"], True, "isSecureContext")
    check_eq(facts["notifications"], "granted", "notification permission of our origin")
    # The entry module and everything it imports ran in the real window: the desktop adapter is
    # installed and the tables are drawn.
    s.wait_for("typeof window.desktopApi === 'object' &&"
               " document.getElementById('watchlistBody').rows.length > 0")
    # The page files are served exactly as they are in ui/ (config.js apart from its
    # AUTH_BASE value), inflated, with their Content-Type.
    scripts = [(name, "text/javascript") for name in PAGE_SCRIPTS]
    for name, mime in [("index.html", "text/html"), ("styles.css", "text/css")] + scripts:
        status, content_type, body = served(s, "/" + name)
        check_eq(status, 200, name + " status")
        check((content_type or "").startswith(mime), f"{name} Content-Type {content_type!r}")
        with open(os.path.join(REPO, "ui", name), encoding="utf-8") as f:
            on_disk = f.read()
        if name != "config.js":
            check_eq(body, on_disk, name + " body")
    status, content_type, body = served(s, "/lightweight-charts.js")
    check_eq(status, 200, "lightweight-charts.js status")
    check((content_type or "").startswith("text/javascript"), "chart library Content-Type")
    with open(CHART_SCRIPT, encoding="utf-8") as f:
        check_eq(body, f.read(), "lightweight-charts.js body")
    check_eq(served(s, "/")[2], served(s, "/index.html")[2], "the root serves index.html")
    for missing in ("/nothing.txt", "/ui/index.html", "/index.html/"):
        check_eq(served(s, missing)[0], 404, missing + " status")
    # Alert tones start from timers, so the audio context must run without a click.
    audio = s.await_js("(async () => { const a = new AudioContext(); await a.resume();"
                       " return a.state; })()")
    check_eq(audio, {"ok": True, "value": "running"}, "AudioContext outside a gesture")
    png = s.screenshot(os.path.join(ARTIFACTS, "shell-main-window.png"))
    check(png.startswith(b"\x89PNG"), "screenshot is a PNG")
    s.delete()


@test
def bridge_resolves_values_and_rejects_with_plain_strings(ctx):
    _, s = ctx.start()
    for api in ("__VORNITEL__", "__VORNITEL_INTERNALS__"):
        check_eq(s.execute(f"return Object.isFrozen(window.{api}) &&"
                           f" typeof window.{api}.invoke === 'function';"), True, api)
        check_eq(s.await_js(f"window.{api}.invoke('search_stocks', {{ keyword: '' }})"),
                 {"ok": True, "value": []}, api + " search_stocks with a blank keyword")

    rejected = [
        # (call, text the rejection must contain)
        ("invoke('no_such_command', {})", "no_such_command"),
        ("invoke('analyze_stock', {})", "missing required key code"),
        ("invoke('detect_track', { code: '600519', compareInterval: 7.5 })", "compareInterval"),
        ("invoke('search_stocks', 5)", "search_stocks"),
        ("invoke(42, {})", "command"),
        ("invoke('search_stocks', { keyword: 1n })", "search_stocks"),  # JSON cannot carry it
    ]
    for call, text in rejected:
        result = s.await_js("window.__VORNITEL__." + call)
        check_eq((result["ok"], result["type"]), (False, "string"), call + " settles as")
        check(text in result["reason"], f"{call}: {result['reason']!r} lacks {text!r}")

    # Two calls in flight settle independently; each gets its own answer.
    both = s.await_js("Promise.allSettled([window.__VORNITEL__.invoke('search_stocks', "
                      "{ keyword: ' ' }), window.__VORNITEL__.invoke('nope', {})])"
                      ".then((r) => r.map((x) => x.status + ':' + JSON.stringify(x.value ?? "
                      "x.reason)))")
    check(both["value"][0] == "fulfilled:[]" and both["value"][1].startswith('rejected:"'),
          f"two calls in flight: {both!r}")

    # A message that is not a well-formed call still gets an answer (an error envelope).
    for raw in ("'not json'", "'[1,2]'", "JSON.stringify({ args: {} })"):
        reply = s.await_js(f"window.webkit.messageHandlers.vornitel.postMessage({raw})"
                           ".then((r) => JSON.parse(r))")
        check(reply["ok"] and "ok" not in reply["value"] and
              isinstance(reply["value"]["error"], str), f"raw message {raw}: {reply!r}")
    s.delete()


REFUSED = {"id": None, "error": "bridge: commands are only available to the application's own page"}


@test
def bridge_answers_only_the_page_itself(ctx):
    _, s = ctx.start()
    policy = s.await_js("fetch('/').then((r) => r.headers.get('content-security-policy'))")
    for directive in ("script-src 'self'", "frame-src 'none'", "child-src 'none'",
                      f"connect-src 'self' {DEAD_LOOPBACK}"):
        check(directive in policy["value"].split("; "), f"policy lacks {directive}: {policy!r}")

    # The message handler is reachable from any frame; a call without the page script's key
    # (all another frame could send) is refused without running.
    call = "JSON.stringify({ id: 1, cmd: 'search_stocks', args: { keyword: '' } })"
    raw = s.await_js(f"window.webkit.messageHandlers.vornitel.postMessage({call})"
                     ".then((r) => JSON.parse(r))")
    check_eq(raw, {"ok": True, "value": REFUSED}, "a call without the key")

    # A sandboxed frame that tries to call the bridge and report back to the page. The policy
    # the frame inherits refuses its script; should it run anyway, the bridge refuses its call.
    probe = s.await_js("""new Promise((resolve) => {
        const seen = [];
        document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
        window.addEventListener("message", (e) => {
          if (e.data && e.data.probe) { resolve({ reply: e.data.reply, seen }); }
        });
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        frame.srcdoc = "<script>window.webkit.messageHandlers.vornitel.postMessage(" +
          JSON.stringify(%s) + ").then((r) => parent.postMessage({ probe: 1, reply: String(r) }, '*')," +
          " (e) => parent.postMessage({ probe: 1, reply: 'rejected: ' + e }, '*'));<\\/script>";
        document.body.append(frame);
        // A frame of our own origin is refused outright (reported here, in the page).
        const own = document.createElement("iframe");
        own.setAttribute("sandbox", "allow-scripts");
        own.src = "/index.html?framed";
        document.body.append(own);
        setTimeout(() => resolve({ reply: null, seen }), 3000);
    })""" % call)["value"]
    check(probe["reply"] is None or '"ok"' not in probe["reply"],
          f"the sandboxed frame got an answer: {probe!r}")
    check("frame-src" in probe["seen"], f"no frame refusal reported: {probe!r}")

    # 100,000 levels of nesting once ended the app. The page's JSON.stringify gives up long
    # before that, so the page script sends 1,000 levels (refused by the bridge after the key
    # check) and the raw 100,000-level text goes straight to the handler (refused without key).
    deep = s.await_js("(() => { let v = 1; for (let i = 0; i < 1000; i += 1) { v = [v]; }"
                      " return window.__VORNITEL__.invoke('search_stocks', { keyword: v }); })()")
    check_eq(deep, {"ok": False, "type": "string", "isError": False,
                    "reason": "the call is refused: JSON nested deeper than 256 levels"},
             "1,000-level call")
    raw_deep = s.await_js("window.webkit.messageHandlers.vornitel.postMessage('{\"id\":' +"
                          " '['.repeat(100000) + ']'.repeat(100000) + '}')"
                          ".then((r) => JSON.parse(r))")
    check_eq(raw_deep, {"ok": True, "value": REFUSED}, "raw 100,000-level message")
    after = s.await_js("window.__VORNITEL__.invoke('search_stocks', { keyword: '' })")
    check_eq(after, {"ok": True, "value": []}, "a call after the deep one")
    s.delete()


@test
def navigation_stays_on_the_app_origin(ctx):
    _, s = ctx.start()
    s.execute("window.__stillHere = 'marker';")
    # The refused load never finishes, so the driver may wait for it until its page-load limit.
    s._call("POST", "/timeouts", {"pageLoad": 5000})
    try:
        s.navigate("http://127.0.0.2:9/")
    except WebDriverError:
        pass  # the refused load never finishes: the driver gives up on it
    check_eq(s.get_url(), ORIGIN, "address after navigating off the origin")
    check_eq(s.execute("return window.__stillHere;"), "marker", "document after the refusal")
    check_eq(s.execute("return window.open('http://127.0.0.2:9/') === null;"), True,
             "window.open refused")
    s.execute("location.href = 'http://127.0.0.2:9/';")
    check_eq(s.get_url(), ORIGIN, "address after a script navigation")
    check_eq(s.execute("return window.__stillHere;"), "marker", "document after the script")
    s.delete()


@test
def window_opens_at_1200x820_and_keeps_its_minimum(ctx):
    _, s = ctx.start()
    rect = s.window_rect()
    check_eq((rect["width"], rect["height"]), (1200, 820), "initial size")
    for asked, expected in (((500, 400), (960, 700)), ((900, 1000), (960, 1000)),
                            ((1600, 950), (1600, 950))):
        s.set_window_rect(*asked)
        rect = s.window_rect()
        check_eq((rect["width"], rect["height"]), expected, f"size after asking for {asked}")
    s.delete()


@test
def local_storage_survives_a_restart_and_closing_exits_zero(ctx):
    profile = ctx.profile()
    value = uuid.uuid4().hex
    driver, s = ctx.start(profile)
    s.execute("localStorage.setItem('shell-test', arguments[0]);", value)
    s.delete()  # closes the view, which closes the window
    check_eq(driver.app_exit_status(), 0, "exit status after the session closed the window")

    driver, s = ctx.start(profile)
    check_eq(s.execute("return localStorage.getItem('shell-test');"), value,
             "value after the restart")
    s.execute("setTimeout(() => window.close(), 0);")  # the page closes its own window
    check_eq(driver.app_exit_status(), 0, "exit status after window.close()")


@test
def auth_base_override_follows_the_https_or_loopback_rule(ctx):
    driver, s = ctx.start(env={"VORNITEL_AUTH_BASE": "http://localhost:8790"})
    check('AUTH_BASE: "http://localhost:8790",' in served(s, "/config.js")[2],
          "loopback http accepted")
    s.delete()
    check_eq(driver.app_stderr().count("refused"), 0, "no refusal for loopback")

    if not ISOLATED:
        print("    skipped the refusal case: it needs a private network namespace (unshare -n)")
        return
    driver, s = ctx.start(env={"VORNITEL_AUTH_BASE": "http://quotes.example.com"})
    config = served(s, "/config.js")[2]
    check("quotes.example.com" not in config, "refused address not served")
    check('AUTH_BASE: "https://' in config, "compiled-in https address kept")
    s.delete()
    stderr = driver.app_stderr()
    check("VORNITEL_AUTH_BASE" in stderr and "refused" in stderr, f"stderr: {stderr!r}")


def main():
    if not APP or not os.access(APP, os.X_OK):
        sys.exit("usage: test_shell.py APP_BINARY [ARTIFACT_DIR]")
    os.makedirs(ARTIFACTS, exist_ok=True)
    ctx = Context()
    failed = []
    try:
        for fn in TESTS:
            try:
                fn(ctx)
                print(f"PASS {fn.__name__}")
            except Exception:  # report every test, then fail the run
                failed.append(fn.__name__)
                print(f"FAIL {fn.__name__}")
                traceback.print_exc()
            finally:
                for d in ctx.drivers:
                    d.stop()
                ctx.drivers.clear()
    finally:
        ctx.close()
    print(f"{len(TESTS) - len(failed)} passed, {len(failed)} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
