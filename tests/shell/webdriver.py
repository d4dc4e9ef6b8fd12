"""A small W3C WebDriver client (standard library only) for driving the real Vornitel app under
Xvfb through WebKitWebDriver, plus helpers that start the virtual display and the driver.

The app is launched by the driver through launch_app.sh, which records the app's exit status
and standard error in files, since the driver is the app's parent and does not report either.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "launch_app.sh")


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


class JavaScriptRejected(Exception):
    """An async script reported a failure value instead of a result."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.05)


class VirtualDisplay:
    """Xvfb on a free display number, large enough to enlarge the window beyond its start size."""

    def __init__(self, size="1920x1200x24"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Profile:
    """Temporary XDG folders, so the user's own saved state and logs are never touched."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vornitel-shell-")
        self.env = {}
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                    "XDG_RUNTIME_DIR"):
            path = os.path.join(self.root, key.lower())
            os.makedirs(path, mode=0o700)
            self.env[key] = path

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Driver:
    """One WebKitWebDriver process; its environment is the app's environment."""

    def __init__(self, display, app_binary, profile, extra_env=None, log_dir=None):
        self.port = free_port()
        self.run_dir = tempfile.mkdtemp(prefix="vornitel-run-", dir=profile.root)
        self.status_file = os.path.join(self.run_dir, "exit_status")
        self.stderr_file = os.path.join(self.run_dir, "stderr")
        self.app_binary = os.path.abspath(app_binary)
        env = dict(os.environ)
        env.update(profile.env)
        env.update({
            "DISPLAY": display,
            "VORNITEL_APP_BINARY": self.app_binary,
            "VORNITEL_APP_STATUS_FILE": self.status_file,
            "VORNITEL_APP_STDERR_FILE": self.stderr_file,
            # No sound device is needed: alert tones go to a silent sink.
            "GST_PLUGIN_FEATURE_RANK": "fakeaudiosink:MAX",
            "NO_AT_BRIDGE": "1",
        })
        env.update(extra_env or {})
        log = open(os.path.join(log_dir or self.run_dir, f"webdriver-{self.port}.log"), "ab")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(self._ready, 60, "WebKitWebDriver")

    def _ready(self):
        try:
            return request("GET", self.base + "/status", timeout=1).get("ready", True)
        except (OSError, WebDriverError):
            return False

    def new_session(self, timeout=120):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": LAUNCHER, "args": ["--automation"]}}}}
        value = request("POST", self.base + "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"])

    def app_exit_status(self, timeout=60):
        def read():
            try:
                with open(self.status_file) as f:
                    text = f.read().strip()
                return text or None
            except FileNotFoundError:
                return None
        return int(wait_until(read, timeout, "the app to exit"))

    def app_stderr(self):
        try:
            with open(self.stderr_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def request(method, url, body=None, timeout=120):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = json.loads(resp.read() or b"{}")
    except urllib.error.HTTPError as e:
        payload = json.loads(e.read() or b"{}")
        value = payload.get("value", {})
        raise WebDriverError(e.code, value.get("error"), value.get("message")) from None
    return payload.get("value")


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.url = f"{driver.base}/session/{session_id}"

    def _call(self, method, path, body=None, timeout=120):
        return request(method, self.url + path, body, timeout)

    def get_url(self):
        return self._call("GET", "/url")

    def navigate(self, url):
        return self._call("POST", "/url", {"url": url})

    def title(self):
        return self._call("GET", "/title")

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def await_js(self, expression):
        """Awaits a promise-valued JS expression. Returns {"ok": true, "value": v} or
        {"ok": false, "type": typeof reason, "reason": reason-or-its-text}."""
        script = """
            const done = arguments[arguments.length - 1];
            Promise.resolve().then(() => (%s)).then(
              (value) => done({ ok: true, value: value === undefined ? "<undefined>" : value }),
              (reason) => done({ ok: false, type: typeof reason,
                                 isError: reason instanceof Error,
                                 reason: typeof reason === "string" ? reason : String(reason) }));
        """ % expression
        return self.execute_async(script)

    def wait_for(self, expression, timeout=60):
        return wait_until(lambda: self.execute("return (%s);" % expression), timeout, expression)

    def window_rect(self):
        return self._call("GET", "/window/rect")

    def set_window_rect(self, width, height):
        return self._call("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        png = base64.b64decode(self._call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return png

    def delete(self):
        return request("DELETE", self.url, timeout=30)
