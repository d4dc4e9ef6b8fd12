#!/usr/bin/env python3
"""vornitel-accountd as a process on 127.0.0.1: the whole sign-in through signed pushes, the
pushes it refuses, profiles, blocking from the command line, CORS and limits, and two processes
sharing one database file.

    test_loopback.py PATH_TO_vornitel-accountd
"""

import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accountd import FOLLOW_URL, Service, TempDir, request, signature, text_message  # noqa: E402

BINARY = None


class ServiceCase(unittest.TestCase):
    def setUp(self):
        self.dir = TempDir()
        self.services = []

    def tearDown(self):
        ends = [s.stop() for s in self.services]
        self.dir.remove()
        for status, log in ends:
            # SIGTERM ends the service cleanly (and a sanitizer build reports nothing).
            self.assertEqual(status, 0, log[-2000:])
            self.assertNotIn("Sanitizer", log)

    def start(self, **kw):
        s = Service(BINARY, kw.pop("db", self.dir.file("accounts.db")), **kw)
        self.services.append(s)
        return s


class SignIn(ServiceCase):
    def test_sign_in_rename_and_profile(self):
        svc = self.start()
        qr = svc.qr(headers={"Origin": "vornitel://localhost"})
        self.assertEqual(qr.status, 200)
        self.assertEqual(qr.headers["Content-Type"], "image/png")
        self.assertTrue(qr.body.startswith(b"\x89PNG\r\n\x1a\n"))
        sid = qr.headers["X-QR-UUID"]
        code, raw_sid = qr.headers["X-QR-Login-Code-Raw"].split(" ")
        self.assertEqual(raw_sid, sid)
        self.assertRegex(code, r"^\d{6}$")
        self.assertEqual(qr.headers["Access-Control-Allow-Origin"], "vornitel://localhost")
        self.assertIn("X-QR-Login-Code-Raw", qr.headers["Access-Control-Expose-Headers"])
        if shutil.which("zbarimg"):
            png = self.dir.file("qr.png")
            with open(png, "wb") as f:
                f.write(qr.body)
            decoded = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True,
                                     text=True)
            self.assertEqual(decoded.stdout.strip(), FOLLOW_URL)

        self.assertEqual(svc.status(sid), {"status": "waiting"})
        reply = svc.send_code("o-alice", code)
        self.assertEqual(reply.status, 200)
        self.assertIn("<ToUserName><![CDATA[o-alice]]></ToUserName>", reply.text())
        self.assertIn("登录成功", reply.text())

        answer = svc.status(sid)
        self.assertEqual(answer["status"], "confirmed")
        user, token = answer["user"], answer["token"]
        self.assertEqual(set(user), {"id", "nickname", "avatarUrl", "status"})
        self.assertEqual((user["nickname"], user["status"]), ("微信用户", "active"))
        # Handed out once: later polls of the session learn nothing more.
        self.assertEqual(svc.status(sid), {"error": "used"})
        # Only the token's hash is kept.
        with sqlite3.connect(svc.db) as db:
            kept = [row[0] for row in db.execute("SELECT hash FROM tokens")]
        self.assertEqual(kept, [hashlib.sha256(token.encode()).hexdigest()])

        profile = svc.profile(token)
        self.assertEqual(profile.status, 200)
        self.assertEqual(profile.json(), user)

        renamed = svc.rename(token, '{"nickname": "  艾丽斯 "}')
        self.assertEqual(renamed.status, 200)
        self.assertEqual(renamed.json()["nickname"], "艾丽斯")
        self.assertEqual(svc.profile(token).json()["nickname"], "艾丽斯")
        for body in ['{"nickname": "   "}', '{"nickname": "%s"}' % ("a" * 33),
                     '{"nickname": 5}', '{"name": "x"}', "not json", '["x"]']:
            with self.subTest(body=body):
                self.assertEqual(svc.rename(token, body).status, 400)
        self.assertEqual(svc.profile(token).json()["nickname"], "艾丽斯")

        for bad in ["", "x" * 43, token[:-1]]:
            with self.subTest(token=bad):
                self.assertEqual(svc.profile(bad).status, 401)
                self.assertEqual(svc.rename(bad, '{"nickname": "x"}').status, 401)
        self.assertEqual(request("GET", svc.base + "/api/user/profile").status, 401)

    def test_pushes_that_confirm_nothing(self):
        svc = self.start()
        sid, code = svc.new_session()
        now = int(time.time())
        wrong = "000000" if code != "000000" else "000001"
        rows = [
            ("forged signature", dict(sign="0" * 40), 403),
            ("signed with another token", dict(token="other"), 403),
            ("timestamp 400 s old", dict(timestamp=now - 400), 403),
            ("timestamp 400 s ahead", dict(timestamp=now + 400), 403),
        ]
        for what, kw, expected in rows:
            with self.subTest(what):
                self.assertEqual(svc.send_code("o-mallory", code, **kw).status, expected)
        self.assertEqual(svc.status(sid), {"status": "waiting"})

        reply = svc.send_code("o-bob", wrong)
        self.assertEqual(reply.status, 200)
        self.assertIn("验证码无效", reply.text())
        self.assertEqual(svc.status(sid), {"status": "waiting"})

        # A replayed push, signature and all, is refused.
        first = svc.send_code("o-bob", "hello", nonce="n-1")
        self.assertEqual(first.status, 200)
        self.assertEqual(svc.send_code("o-mallory", code, nonce="n-1").status, 403)
        self.assertEqual(svc.status(sid), {"status": "waiting"})

    def test_doctype_with_external_entity_is_refused(self):
        svc = self.start()
        sid, code = svc.new_session()
        secret = self.dir.file("code.txt")
        with open(secret, "w") as f:
            f.write(code)
        # Were the entity resolved, the file's text would be a valid code for the session.
        xml = ('<?xml version="1.0"?><!DOCTYPE xml [<!ENTITY c SYSTEM "file://%s">]>'
               '<xml><ToUserName>gh</ToUserName><FromUserName>o-eve</FromUserName>'
               '<MsgType>text</MsgType><Content>&c;</Content></xml>' % secret)
        self.assertEqual(svc.push(xml).status, 400)
        self.assertEqual(svc.status(sid), {"status": "waiting"})
        self.assertEqual(svc.push("<xml><Content>1</Content>").status, 400)

    def test_expired_session(self):
        svc = self.start()
        sid, code = svc.new_session()
        # Five minutes are simulated by moving the session's expiry into the past.
        with sqlite3.connect(svc.db) as db:
            db.execute("UPDATE sessions SET expires_at = strftime('%s', 'now') - 1 WHERE id = ?",
                       (sid,))
        self.assertEqual(svc.status(sid), {"error": "expired"})
        self.assertIn("验证码无效", svc.send_code("o-alice", code).text())
        self.assertEqual(svc.status(sid), {"error": "expired"})
        self.assertEqual(svc.status("0" * 32), {"error": "unknown"})

    def test_blocked_user(self):
        svc = self.start()
        answer = svc.sign_in("o-carol")
        uid, token = answer["user"]["id"], answer["token"]

        done = svc.admin("block", uid)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, uid + " blocked"))
        listed = svc.admin("users")
        self.assertEqual(listed.returncode, 0)
        self.assertEqual(listed.stdout.split("\n")[0].split("\t")[:2], [uid, "blocked"])
        profile = svc.profile(token)
        self.assertEqual((profile.status, profile.json()["status"]), (200, "blocked"))
        self.assertEqual(svc.rename(token, '{"nickname": "x"}').status, 403)

        sid, code = svc.new_session()
        self.assertIn("禁用", svc.send_code("o-carol", code).text())
        self.assertEqual(svc.status(sid), {"status": "blocked"})

        self.assertEqual(svc.admin("unblock", uid).returncode, 0)
        self.assertEqual(svc.profile(token).json()["status"], "active")
        self.assertEqual(svc.sign_in("o-carol")["user"]["id"], uid)

        missing = svc.admin("block", "u-nobody")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no user u-nobody", missing.stderr)
        revoked = svc.admin("revoke", uid)
        self.assertEqual(revoked.returncode, 0)
        self.assertEqual(svc.profile(token).status, 401)


class Http(ServiceCase):
    def test_cors(self):
        svc = self.start()
        url = svc.base + "/api/user/profile"
        for origin, allowed in [("vornitel://localhost", True), ("http://127.0.0.1:8123", True),
                                ("http://localhost", True), ("https://evil.example", False),
                                ("vornitel://localhost.evil", False),
                                ("http://127.0.0.1.evil.example", False)]:
            with self.subTest(origin):
                pre = request("OPTIONS", url, headers={
                    "Origin": origin, "Access-Control-Request-Method": "PUT",
                    "Access-Control-Request-Headers": "authorization,content-type"})
                self.assertEqual(pre.status, 204)
                self.assertEqual(pre.headers.get("Access-Control-Allow-Origin"),
                                 origin if allowed else None)
                if allowed:
                    self.assertIn("PUT", pre.headers["Access-Control-Allow-Methods"])
                    self.assertEqual(pre.headers["Access-Control-Allow-Headers"],
                                     "Authorization, Content-Type")

    def test_limits(self):
        svc = self.start()
        # The limit counts per calendar minute: keep the 21 requests inside one.
        if time.time() % 60 > 45:
            time.sleep(61 - time.time() % 60)
        # Behind the reverse proxy every request comes from loopback; X-Real-IP tells clients apart.
        for _ in range(20):
            self.assertEqual(svc.qr(headers={"X-Real-IP": "198.51.100.7"}).status, 200)
        self.assertEqual(svc.qr(headers={"X-Real-IP": "198.51.100.7"}).status, 429)
        self.assertEqual(svc.qr(headers={"X-Real-IP": "198.51.100.8"}).status, 200)

        big = '{"nickname": "%s"}' % ("x" * 20000)
        self.assertEqual(svc.rename("t", big).status, 413)
        self.assertEqual(svc.push("<xml>" + "x" * 20000 + "</xml>").status, 413)
        self.assertEqual(request("GET", svc.base + "/api/auth/qr-login?app_id=other").status, 400)
        injected = "x' OR '1'='1"
        self.assertEqual(svc.status(injected), {"error": "unknown"})

    def test_console_address_check(self):
        svc = self.start()
        ts, nonce = str(int(time.time())), "check-1"
        url = "%s/wechat/push?timestamp=%s&nonce=%s&echostr=hello-42" % (svc.base, ts, nonce)
        good = request("GET", url + "&signature=" + signature(svc.token, ts, nonce))
        self.assertEqual((good.status, good.text()), (200, "hello-42"))
        bad = request("GET", url.replace(nonce, "check-2") + "&signature=" + "1" * 40)
        self.assertEqual(bad.status, 403)


class TwoProcesses(ServiceCase):
    def test_processes_on_one_file_confirm_each_other(self):
        db = self.dir.file("shared.db")
        a, b = self.start(db=db), self.start(db=db)
        for first, second in [(a, b), (b, a)]:
            sid, code = first.new_session()
            self.assertIn("登录成功", second.send_code("o-dana", code).text())
            answer = first.status(sid)
            self.assertEqual(answer["status"], "confirmed")
            self.assertEqual(second.status(sid), {"error": "used"})
            self.assertEqual(second.profile(answer["token"]).status, 200)
        # One nonce for both.
        self.assertEqual(a.send_code("o-dana", "hello", nonce="shared-1").status, 200)
        self.assertEqual(b.send_code("o-dana", "hello", nonce="shared-1").status, 403)

        # Many sessions at once through both: every one is created and gets its own code.
        results, errors = [], []

        def worker(svc, n):
            try:
                for _ in range(5):
                    qr = svc.qr(headers={"X-Real-IP": "192.0.2.%d" % n})
                    results.append((qr.status, qr.headers.get("X-QR-Login-Code-Raw")))
            except Exception as e:  # collected for the assertion below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(svc, n))
                   for n, svc in enumerate([a, b] * 6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual({s for s, _ in results}, {200})
        codes = [raw.split(" ")[0] for _, raw in results]
        self.assertEqual(len(set(codes)), len(codes))


class CommandLine(ServiceCase):
    def test_serve_needs_the_token(self):
        run = subprocess.run([BINARY, "serve", "--listen", "127.0.0.1:0", "--db",
                              "sqlite:" + self.dir.file("x.db")], capture_output=True, text=True,
                             env={k: v for k, v in os.environ.items()
                                  if k != "VORNITEL_WECHAT_TOKEN"}, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("VORNITEL_WECHAT_TOKEN", run.stderr)

    def test_bad_arguments(self):
        rows = [["serve", "--listen", "127.0.0.1", "--db", "sqlite:x.db"],
                ["serve", "--listen", "127.0.0.1:0", "--db", "postgres://x"],
                ["serve", "--listen", "127.0.0.1:0", "--db", "sqlite:x.db", "--token", "t"],
                ["users"], ["block", "--db", "sqlite:x.db"], ["frobnicate"]]
        for args in rows:
            with self.subTest(args=args):
                run = subprocess.run([BINARY, *args], capture_output=True, text=True,
                                     cwd=self.dir.path, timeout=30)
                self.assertEqual(run.returncode, 2)
                self.assertIn("usage:", run.stderr)

    def test_dev_auto_confirm(self):
        svc = self.start(token=None, extra=["--dev-auto-confirm", "2"], follow_url=None)
        self.assertIn("--dev-auto-confirm", svc.log())
        sid, code = svc.new_session()
        # The service counts whole seconds: at least one second passes before the confirmation.
        self.assertEqual(svc.status(sid), {"status": "waiting"})
        deadline = time.monotonic() + 10
        answer = svc.status(sid)
        while answer == {"status": "waiting"} and time.monotonic() < deadline:
            time.sleep(0.2)
            answer = svc.status(sid)
        self.assertEqual(answer["status"], "confirmed")
        self.assertEqual(svc.profile(answer["token"]).status, 200)
        self.assertIn("dev-auto-confirm: session " + sid[:8], svc.log())
        # Without a token every push is refused.
        self.assertEqual(svc.send_code("o-x", code, token="anything").status, 403)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_loopback.py PATH_TO_vornitel-accountd")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
