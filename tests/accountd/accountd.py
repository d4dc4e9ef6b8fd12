"""Starts vornitel-accountd as a child process on 127.0.0.1 and talks to it the way the page and
the official account do: the QR and status requests, profiles, and signed pushes."""

import hashlib
import json
import os
import secrets
import shutil
import sqlite3
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pg_cluster

FOLLOW_URL = "http://weixin.qq.com/r/vornitel-test-follow"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def text(self):
        return self.body.decode("utf-8")


def request(method, url, body=None, headers=None):
    data = body.encode("utf-8") if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            return Answer(r.status, r.headers, r.read())
    except urllib.error.HTTPError as e:
        return Answer(e.code, e.headers, e.read())


def signature(token, timestamp, nonce):
    return hashlib.sha1("".join(sorted([token, timestamp, nonce])).encode()).hexdigest()


def text_message(openid, content):
    return ("<xml><ToUserName><![CDATA[gh_vornitel]]></ToUserName>"
            "<FromUserName><![CDATA[%s]]></FromUserName><CreateTime>%d</CreateTime>"
            "<MsgType><![CDATA[text]]></MsgType><Content><![CDATA[%s]]></Content>"
            "<MsgId>%d</MsgId></xml>" % (openid, int(time.time()), content,
                                         secrets.randbelow(10**12)))


class Database:
    """Where a test's services keep their data: a SQLite file, or a fresh database in the
    throw-away PostgreSQL cluster (VORNITEL_TEST_PG, set by pg_cluster.py)."""

    def __init__(self, kind, folder):
        self.kind = kind
        if kind == "sqlite":
            self.path = os.path.join(folder, "accounts.db")
            self.arg = "sqlite:" + self.path
        else:
            template = os.environ["VORNITEL_TEST_PG"]
            self.name = "t_" + secrets.token_hex(6)
            pg_cluster.psql(template.replace("{db}", "postgres"), "CREATE DATABASE %s" % self.name)
            self.arg = template.replace("{db}", self.name)
            self.path = None

    def query(self, sql, *params):
        """Rows of one statement; "?" marks a parameter. PostgreSQL's values come back as text."""
        if self.kind == "sqlite":
            with sqlite3.connect(self.path) as db:
                return [list(row) for row in db.execute(sql, params)]
        names = {}
        parts = sql.split("?")
        text = parts[0]
        for i, part in enumerate(parts[1:]):
            names["p%d" % i] = str(params[i])
            text += ":'p%d'" % i + part
        return pg_cluster.psql(self.arg, text, names)

    def drop(self):
        if self.kind != "sqlite":
            template = os.environ["VORNITEL_TEST_PG"]
            pg_cluster.psql(template.replace("{db}", "postgres"),
                            "DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.name)


class Service:
    """One service process. `db` is a Database (or anything with the --db value in `arg`) or a
    SQLite file path; shared when two processes are meant to share it."""

    def __init__(self, binary, db, token="test-token", extra=(), follow_url=FOLLOW_URL):
        self.binary = binary
        self.db = db
        self.db_arg = db.arg if hasattr(db, "arg") else "sqlite:" + db
        self.token = token
        env = dict(os.environ)
        env.pop("VORNITEL_WECHAT_TOKEN", None)
        if token:
            env["VORNITEL_WECHAT_TOKEN"] = token
        args = [binary, "serve", "--listen", "127.0.0.1:0", "--db", self.db_arg]
        if follow_url:
            args += ["--follow-url", follow_url]
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=self.err,
                                     text=True, env=env)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("http://"):
            self.proc.wait(timeout=10)
            raise RuntimeError("vornitel-accountd did not start: " + self.log())
        self.base = line

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def status_of(self, key):
        """A line of /proc/PID/status in KiB (VmRSS: resident now, VmHWM: its peak)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def stop(self):
        """Ends the process with SIGTERM; its exit status and log."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        log = self.log()
        self.proc.stdout.close()
        self.err.close()
        return self.proc.returncode, log

    # The page's requests.
    def qr(self, headers=None):
        return request("GET", self.base + "/api/auth/qr-login?app_id=vornitel", headers=headers)

    def new_session(self):
        """(session id, verification code) of a new QR session."""
        a = self.qr()
        assert a.status == 200, a.status
        code, sid = a.headers["X-QR-Login-Code-Raw"].split(" ")
        return sid, code

    def status(self, sid):
        return request("GET", self.base + "/api/auth/qr-login/status?uuid=" +
                       urllib.parse.quote(sid, safe="")).json()

    def profile(self, token):
        return request("GET", self.base + "/api/user/profile",
                       headers={"Authorization": "Bearer " + token})

    def rename(self, token, body):
        return request("PUT", self.base + "/api/user/profile", body=body,
                       headers={"Authorization": "Bearer " + token,
                                "Content-Type": "application/json"})

    # The official account's push.
    def push(self, xml, timestamp=None, nonce=None, sign=None, token=None):
        timestamp = str(int(time.time())) if timestamp is None else str(timestamp)
        nonce = nonce or secrets.token_hex(8)
        sign = sign or signature(token or self.token, timestamp, nonce)
        url = "%s/wechat/push?signature=%s&timestamp=%s&nonce=%s&openid=x" % (
            self.base, sign, timestamp, nonce)
        return request("POST", url, body=xml, headers={"Content-Type": "text/xml"})

    def send_code(self, openid, code, **kw):
        return self.push(text_message(openid, code), **kw)

    def sign_in(self, openid):
        """A whole sign-in; the status answer with the user and the token."""
        sid, code = self.new_session()
        reply = self.send_code(openid, code)
        assert reply.status == 200 and "登录成功" in reply.text(), reply.text()
        answer = self.status(sid)
        assert answer["status"] == "confirmed", answer
        return answer

    def admin(self, *args):
        return subprocess.run([self.binary, *args, "--db", self.db_arg],
                              capture_output=True, text=True, timeout=30)


class TempDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vornitel-accountd-")

    def file(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
