#!/usr/bin/env python3
"""vornitel-accountd as a process on 127.0.0.1: the whole sign-in through signed pushes, the
pushes it refuses, profiles, the admin commands, CORS and limits, the HTTP edge under abuse,
housekeeping, and two processes sharing one database.

    test_loopback.py PATH_TO_vornitel-accountd [--postgresql]

With --postgresql every test runs on its own database in the throw-away cluster of
pg_cluster.py (which sets VORNITEL_TEST_PG); otherwise on a SQLite file.
"""

import hashlib
import http.client
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accountd import (FOLLOW_URL, Database, Service, TempDir, request, signature,  # noqa: E402
                      text_message)

BINARY = None
BACK_END = "sqlite"


class ServiceCase(unittest.TestCase):
    def setUp(self):
        self.dir = TempDir()
        self.db = Database(BACK_END, self.dir.path)
        self.services = []

    def tearDown(self):
        ends = [s.stop() for s in self.services]
        self.db.drop()
        self.dir.remove()
        for status, log in ends:
            # SIGTERM ends the service cleanly (and a sanitizer build reports nothing).
            self.assertEqual(status, 0, log[-2000:])
            self.assertNotIn("Sanitizer", log)

    def start(self, **kw):
        s = Service(BINARY, kw.pop("db", self.db), **kw)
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
        kept = [row[0] for row in svc.db.query("SELECT hash FROM tokens")]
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
        svc.db.query("UPDATE sessions SET expires_at = ? WHERE id = ?", int(time.time()) - 1, sid)
        self.assertEqual(svc.status(sid), {"error": "expired"})
        self.assertIn("验证码无效", svc.send_code("o-alice", code).text())
        self.assertEqual(svc.status(sid), {"error": "expired"})
        self.assertEqual(svc.status("0" * 32), {"error": "unknown"})

    def test_blocked_user(self):
        svc = self.start()
        answer = svc.sign_in("o-carol")
        uid, token = answer["user"]["id"], answer["token"]
        # A second sign-in is confirmed, but the page has not collected its token yet.
        pending_sid, code = svc.new_session()
        self.assertIn("登录成功", svc.send_code("o-carol", code).text())

        done = svc.admin("block", uid)
        self.assertEqual((done.returncode, done.stdout.strip()),
                         (0, uid + " blocked: 1 token(s) revoked, 1 uncollected sign-in(s) refused"))
        self.assertEqual(svc.status(pending_sid), {"status": "blocked"})
        listed = svc.admin("users")
        self.assertEqual(listed.returncode, 0)
        self.assertEqual(listed.stdout.split("\n")[0].split("\t")[:2], [uid, "blocked"])
        # The page's profile check learns of the block and locks; the token does nothing else.
        profile = svc.profile(token)
        self.assertEqual((profile.status, profile.json()["status"]), (200, "blocked"))
        self.assertEqual(svc.rename(token, '{"nickname": "x"}').status, 403)

        sid, code = svc.new_session()
        self.assertIn("禁用", svc.send_code("o-carol", code).text())
        self.assertEqual(svc.status(sid), {"status": "blocked"})

        # Unblocking does not bring the old token back: only a new sign-in does.
        unblocked = svc.admin("unblock", uid)
        self.assertEqual(unblocked.returncode, 0)
        self.assertIn("earlier tokens stay revoked", unblocked.stdout)
        self.assertEqual(svc.profile(token).status, 401)
        fresh = svc.sign_in("o-carol")
        self.assertEqual(fresh["user"]["id"], uid)
        self.assertEqual(svc.profile(fresh["token"]).status, 200)

        missing = svc.admin("block", "u-nobody")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no user u-nobody", missing.stderr)

    def test_revoke_before_the_page_collects_the_token(self):
        svc = self.start()
        first = svc.sign_in("o-erin")
        uid = first["user"]["id"]
        sid, code = svc.new_session()
        self.assertIn("登录成功", svc.send_code("o-erin", code).text())
        revoked = svc.admin("revoke", uid)
        self.assertEqual((revoked.returncode, revoked.stdout.strip()),
                         (0, uid + " signed out: 1 token(s) revoked, "
                                   "1 uncollected sign-in(s) cancelled"))
        self.assertEqual(svc.status(sid), {"error": "cancelled"})
        self.assertEqual(svc.profile(first["token"]).status, 401)
        self.assertEqual(svc.profile(svc.sign_in("o-erin")["token"]).status, 200)

    def test_wrong_codes_share_one_budget(self):
        svc = self.start()
        sid, code = svc.new_session()
        wrong = "000000" if code != "000000" else "000001"
        # One wrong code from each of ten WeChat ids; then nothing is checked for a minute.
        for n in range(10):
            self.assertIn("验证码无效", svc.send_code("o-guess-%d" % n, wrong).text())
        self.assertIn("请 1 分钟后重新发送", svc.send_code("o-guess-10", wrong).text())
        self.assertIn("请 1 分钟后重新发送", svc.send_code("o-frank", code).text())
        self.assertEqual(svc.status(sid), {"status": "waiting"})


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


class Edge(ServiceCase):
    """The HTTP edge under abuse, every client on 127.0.0.1 as behind a proxy. Memory figures
    come from the service's /proc/PID/status; the bounds are generous against noise."""

    def connect(self, svc):
        host, port = svc.base[len("http://"):].rsplit(":", 1)
        return socket.create_connection((host, int(port)), timeout=20)

    @staticmethod
    def answer_status(sock):
        """The status of the answer on `sock`, or None when the connection ended without one."""
        data = b""
        try:
            while b"\r\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        return int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else None

    @staticmethod
    def chunks(total, size):
        out = b""
        while total > 0:
            n = min(size, total)
            out += b"%x\r\n" % n + b"x" * n + b"\r\n"
            total -= n
        return out + b"0\r\n\r\n"

    PUT = (b"PUT /api/user/profile HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           b"Transfer-Encoding: chunked\r\n")

    def test_chunked_bodies_are_held_to_the_cap(self):
        svc = self.start()
        token = svc.sign_in("o-ivan")["token"].encode()
        body = b'{"nickname": "chunked"}'
        s = self.connect(svc)
        s.sendall(self.PUT + b"Authorization: Bearer " + token + b"\r\n\r\n" +
                  b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
        self.assertEqual(self.answer_status(s), 200)
        s.close()
        self.assertEqual(svc.profile(token.decode()).json()["nickname"], "chunked")

        s = self.connect(svc)
        s.sendall(self.PUT + b"\r\n" + self.chunks(20 * 1024, 1000))
        self.assertEqual(self.answer_status(s), 413)
        s.close()

        # 300 MB chunked, unauthenticated, four at once: refused at the cap, never buffered.
        peak_before = svc.status_of("VmHWM")
        piece = b"%x\r\n" % (1 << 20) + b"x" * (1 << 20) + b"\r\n"

        def upload():
            conn = self.connect(svc)
            try:
                conn.sendall(self.PUT + b"\r\n")
                for _ in range(300):
                    conn.sendall(piece)
                conn.sendall(b"0\r\n\r\n")
            except OSError:
                pass  # cut off after the refusal, as it should be
            finally:
                conn.close()

        threads = [threading.Thread(target=upload) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        grown = svc.status_of("VmHWM") - peak_before
        self.assertLess(grown, 64 * 1024, "peak RSS grew by %d KiB" % grown)
        self.assertEqual(svc.qr().status, 200)

    def test_header_lines_and_size_are_capped(self):
        svc = self.start()
        start = b"GET /api/auth/qr-login/status?uuid=x HTTP/1.1\r\nHost: x\r\n"
        rows = [("100 lines", 99, 10, 200), ("101 lines", 100, 10, 431),
                ("17 KiB in one line", 1, 17 * 1024, 431)]
        for what, lines, size, expected in rows:
            with self.subTest(what):
                s = self.connect(svc)
                s.sendall(start + b"".join(b"X-Fill-%d: %s\r\n" % (i, b"v" * size)
                                           for i in range(lines)) + b"\r\n")
                self.assertEqual(self.answer_status(s), expected)
                s.close()

        # 76 MB of headers in one request: refused, and the memory is back afterwards.
        resident_before = svc.status_of("VmRSS")
        s = self.connect(svc)
        line = b"X-Flood: " + b"v" * 1000 + b"\r\n"
        status = None
        try:
            s.sendall(start)
            for _ in range(76 * 1000):
                s.sendall(line)
        except OSError:
            pass
        status = self.answer_status(s)
        s.close()
        self.assertIn(status, (431, None))  # None: the reset overtook the answer
        time.sleep(0.5)
        grown = svc.status_of("VmRSS") - resident_before
        self.assertLess(grown, 16 * 1024, "RSS grew by %d KiB" % grown)
        self.assertEqual(svc.qr().status, 200)

    def test_slow_and_idle_clients_do_not_hold_up_others(self):
        svc = self.start()
        slow = [self.connect(svc) for _ in range(32)]
        idle = [self.connect(svc) for _ in range(32)]
        stop = threading.Event()
        payload = b"GET /api/auth/qr-login/status?uuid=x HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 200

        def trickle():
            # One byte per client every half second, for longer than a request may take.
            for i in range(len(payload)):
                for s in slow:
                    try:
                        s.send(payload[i:i + 1])
                    except OSError:
                        pass
                if stop.wait(0.5):
                    return

        feeder = threading.Thread(target=trickle)
        feeder.start()
        try:
            time.sleep(1)
            url = svc.base + "/api/auth/qr-login/status?uuid=x"
            for _ in range(5):
                began = time.monotonic()
                answer = request("GET", url)
                took = time.monotonic() - began
                self.assertEqual(answer.status, 200)
                # The bound the service promises; a loaded test machine stays far below it.
                self.assertLess(took, 1.0)
                time.sleep(0.3)
            # A request still arriving after 10 s is answered 408 and its connection closed.
            for s in slow[:1] + idle[:1]:
                s.settimeout(15)
            self.assertEqual(self.answer_status(slow[0]), 408)
            self.assertEqual(idle[0].recv(1), b"")
        finally:
            stop.set()
            feeder.join()
            for s in slow + idle:
                s.close()

    def test_keep_alive_and_pipelining(self):
        svc = self.start()
        host, port = svc.base[len("http://"):].rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        for _ in range(3):
            conn.request("GET", "/api/auth/qr-login/status?uuid=x")
            r = conn.getresponse()
            self.assertEqual((r.status, r.read()), (200, b'{"error":"unknown"}'))
        conn.close()
        s = self.connect(svc)
        one = b"GET /api/auth/qr-login/status?uuid=x HTTP/1.1\r\nHost: x\r\n\r\n"
        s.sendall(one + one + one.replace(b"Host: x", b"Host: x\r\nConnection: close"))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 3)

    def test_log_lines_cannot_be_forged(self):
        svc = self.start()
        forged = ("/x%0A2026-12-14T09:30:00Z vornitel-accountd: session 12345678 confirmed for "
                  "user u-evil%1B[2J%C2%9B")
        s = self.connect(svc)
        s.sendall(b"GET " + forged.replace(" ", "%20").encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(self.answer_status(s), 404)
        s.close()
        log = svc.log()
        self.assertIn("\\n2026-12-14T09:30:00Z vornitel-accountd: session 12345678", log)
        self.assertNotIn("\n2026-12-14T09:30:00Z vornitel-accountd: session 12345678", log)
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\u009b", log)
        self.assertIn("\\x1b[2J\\u009b", log)


class Housekeeping(ServiceCase):
    def test_purge_runs_on_its_timer(self):
        svc = self.start(extra=["--purge-interval", "1"])
        signed = svc.sign_in("o-gus")
        old_sid, _ = svc.new_session()
        live_sid, _ = svc.new_session()
        now = int(time.time())
        svc.db.query("UPDATE sessions SET expires_at = ? WHERE id = ?", now - 3600, old_sid)
        svc.db.query("UPDATE tokens SET expires_at = ?", now - 1)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            left = svc.db.query("SELECT count(*) FROM tokens")[0][0]
            if int(left) == 0:
                break
            time.sleep(0.3)
        self.assertEqual(int(svc.db.query("SELECT count(*) FROM tokens")[0][0]), 0)
        ids = {row[0] for row in svc.db.query("SELECT id FROM sessions")}
        self.assertNotIn(old_sid, ids)
        self.assertIn(live_sid, ids)
        self.assertEqual(svc.profile(signed["token"]).status, 401)
        self.assertIn("purged", svc.log())

    def test_database_files_are_owner_only(self):
        if BACK_END != "sqlite":
            self.skipTest("files are PostgreSQL's own business")
        svc = self.start()
        svc.sign_in("o-hank")
        for suffix in ["", "-wal", "-shm"]:
            with self.subTest(suffix):
                mode = os.stat(svc.db.path + suffix).st_mode & 0o777
                self.assertEqual(oct(mode), oct(0o600))


class TwoProcesses(ServiceCase):
    def test_processes_on_one_file_confirm_each_other(self):
        # QR on one, push on the other, poll on the first; the token works on the second.
        a, b = self.start(), self.start()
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
                ["serve", "--listen", "127.0.0.1:0", "--db", "mysql://x"],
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
        sys.exit("usage: test_loopback.py PATH_TO_vornitel-accountd [--postgresql]")
    BINARY = os.path.abspath(sys.argv.pop(1))
    if "--postgresql" in sys.argv:
        sys.argv.remove("--postgresql")
        BACK_END = "postgresql"
    unittest.main(verbosity=2)
