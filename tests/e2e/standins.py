"""The two stand-ins of the end-to-end tests, started as child processes on 127.0.0.1: the
simulated market (tools/market_sim/server.py) and the development account service
(tools/dev_account_service.py)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _start(args, what):
    """A child whose standard error goes to a file (a pipe nobody reads could fill up and stall
    it); returns (process, first line of its standard output)."""
    err = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True)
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
            [sys.executable, os.path.join(REPO, "tools", "market_sim", "server.py"),
             "--state-dir", self.dir] + list(args), "the market simulator")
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


class AccountService:
    def __init__(self, *args):
        self.proc, self.base = _start(
            [sys.executable, os.path.join(REPO, "tools", "dev_account_service.py"), "--port", "0",
             "--quiet"] + list(args), "the account service")

    def stop(self):
        _stop(self.proc)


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
