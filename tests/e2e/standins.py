"""What the end-to-end tests run beside the app, as child processes on 127.0.0.1: the simulated
market (python3 -m tools.market_sim) and the account service vornitel-accountd, with its
database in a temporary folder."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "accountd"))

import accountd  # noqa: E402


def _start(args, what, cwd=None):
    """A child whose standard error goes to a file (a pipe nobody reads could fill up and stall
    it); returns (process, first line of its standard output)."""
    err = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True, cwd=cwd)
    proc.errfile = err
    line = proc.stdout.readline()
    if not line:
        proc.wait(timeout=30)
        err.seek(0)
        raise RuntimeError("%s did not start: %s" % (what, err.read()))
    return proc, line.strip()


class Market:
    """The simulated market with a stopped clock; tests move it through the admin address."""

    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="vornitel-market-")
        self.proc, line = _start(
            [sys.executable, "-m", "tools.market_sim", "--state-dir", self.dir] + list(args),
            "the market simulator", cwd=REPO)
        ready = json.loads(line)
        self.admin_base = ready.pop("MARKET_SIM_ADMIN")
        self.date = ready.pop("date")
        ready.pop("state_dir")
        self.env = ready

    def admin(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.admin_base + "/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def set_clock(self, hhmm):
        return self.admin("POST", "clock", {"time": hhmm})

    def requests(self, endpoint=None, needle=None):
        rows = self.admin("GET", "requests")["requests"]
        return [r for r in rows if (endpoint is None or r["endpoint"] == endpoint)
                and (needle is None or needle in r["query"])]

    def fault(self, **fault):
        return self.admin("POST", "faults", fault)

    def clear_faults(self):
        return self.admin("DELETE", "faults")

    def stop(self):
        _stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class AccountService(accountd.Service):
    """vornitel-accountd with the official account's token known to the test, so that the test
    can push what a user would send to the official account."""

    def __init__(self, binary, *args):
        self.dir = tempfile.mkdtemp(prefix="vornitel-accountd-")
        super().__init__(binary, os.path.join(self.dir, "accounts.db"), token="e2e-token",
                         extra=args)

    def pending_code(self):
        """The code of the newest pending session: what the user reads under the QR picture."""
        with sqlite3.connect(self.db) as db:
            row = db.execute("SELECT code FROM sessions WHERE state = 'pending' "
                             "ORDER BY created_at DESC, rowid DESC LIMIT 1").fetchone()
        return row[0] if row else None

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()
    proc.errfile.close()
