"""Tests of the development account service (tools/dev_account_service.py) over real HTTP on
127.0.0.1, with a fake clock so that expiry and auto-confirmation need no waiting."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import dev_account_service as das  # noqa: E402

APP_ORIGIN = "vornitel://localhost"


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def zbar_decode(png):
    """Text of the QR code in a PNG, read by an independent decoder (zbarimg)."""
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png)
        f.flush()
        out = subprocess.run(
            ["zbarimg", "-q", "--raw", f.name], capture_output=True, check=False, timeout=30
        )
    return out.stdout.decode("utf-8").rstrip("\n")


class ServiceCase(unittest.TestCase):
    service_args = {}

    def setUp(self):
        self.clock = FakeClock()
        self.svc = das.AccountService(clock=self.clock, **self.service_args)
        self.server = das.make_server(self.svc, 0, quiet=True)
        self.base = self.svc.base
        self.thread = threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self.thread.start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def request(self, path, method="GET", headers=None, body=None):
        """(status, headers, body bytes); an HTTP error status is an answer, not a failure."""
        req = urllib.request.Request(self.base + path, data=body, method=method)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, path, **kw):
        status, _, body = self.request(path, **kw)
        return status, json.loads(body)

    def new_session(self):
        status, headers, body = self.request(
            "/api/auth/qr-login?app_id=vornitel", headers={"Origin": APP_ORIGIN}
        )
        self.assertEqual(status, 200)
        return headers["X-QR-UUID"], headers, body

    def status_of(self, sid):
        return self.json("/api/auth/qr-login/status?uuid=" + sid)[1]

    def sign_in(self, user="alice"):
        sid, _, _ = self.new_session()
        self.assertEqual(self.request("/dev/confirm?uuid=%s&user=%s" % (sid, user))[0], 200)
        return self.status_of(sid)

    def profile(self, token, method="GET", body=None):
        headers = {"Authorization": "Bearer " + token}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
        return self.json("/api/user/profile", method=method, headers=headers, body=data)


@unittest.skipUnless(shutil.which("zbarimg"), "zbarimg (zbar-tools) is installed by setup.sh")
class QrEncoderTest(unittest.TestCase):
    def test_decoder_reads_back_every_version_and_level(self):
        # Lengths sit on the capacity edges of versions 1-6 at level M (14/16/26/42/62/84/106
        # bytes) and past it, where level L takes over (107 and 134 bytes fit only in 6-L).
        rows = [
            ("a", 21),
            ("x" * 14, 21),
            ("x" * 15, 25),
            ("y" * 26, 25),
            ("y" * 27, 29),
            ("z" * 62, 33),
            ("w" * 84, 37),
            ("w" * 85, 41),
            ("v" * 107, 41),
            ("v" * 134, 41),
            ("http://127.0.0.1:65535/dev/confirm?uuid=0b1c2d3e-1111-4222-8333-444455556666", 37),
            ("扫码登录", 21),  # UTF-8 bytes
        ]
        for text, size in rows:
            with self.subTest(length=len(text)):
                self.assertEqual(len(das.qr_matrix(text.encode())), size)
                self.assertEqual(zbar_decode(das.qr_png(text)), text)

    def test_too_long_is_refused(self):
        with self.assertRaises(ValueError):
            das.qr_matrix(b"v" * 135)


class QrSessionTest(ServiceCase):
    def test_qr_image_encodes_confirmation_address_and_headers_name_the_session(self):
        sid, headers, png = self.new_session()
        self.assertEqual(headers["Content-Type"], "image/png")
        self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(headers["X-QR-Login-Code-Raw"].split(" ")[-1], sid)
        if shutil.which("zbarimg"):
            address = zbar_decode(png)
            self.assertEqual(address, self.base + "/dev/confirm?uuid=" + sid)
            # Opening the decoded address is what signs the user in.
            status, _, _ = self.request(address[len(self.base) :])
            self.assertEqual(status, 200)
            self.assertEqual(self.status_of(sid)["status"], "confirmed")

    def test_wrong_app_id_is_refused(self):
        for query in ("", "?app_id=other"):
            with self.subTest(query=query):
                self.assertEqual(self.request("/api/auth/qr-login" + query)[0], 400)

    def test_status_through_the_session_life(self):
        sid, _, _ = self.new_session()
        self.assertEqual(self.status_of(sid), {"status": "waiting"})
        self.assertEqual(self.request("/dev/confirm?uuid=%s&user=alice" % sid)[0], 200)
        first = self.status_of(sid)
        self.assertEqual(first["status"], "confirmed")
        self.assertEqual(first["user"]["nickname"], "alice")
        self.assertEqual(first["user"]["status"], "active")
        self.assertGreaterEqual(len(first["token"]), 40)
        # Overlapping polls still see the same confirmation for a short while...
        self.clock.now += das.CONFIRMED_GRACE_SEC
        self.assertEqual(self.status_of(sid)["token"], first["token"])
        # ...then the session is gone, and confirming it again does nothing.
        self.clock.now += 1
        self.assertIn("error", self.status_of(sid))
        self.assertEqual(self.request("/dev/confirm?uuid=" + sid)[0], 404)

    def test_unknown_and_expired_sessions_answer_error(self):
        sid, _, _ = self.new_session()
        self.clock.now += 300.5
        for probe in (sid, "no-such-session", ""):
            with self.subTest(uuid=probe):
                answer = self.status_of(probe)
                self.assertTrue(answer.get("error"))
                self.assertNotIn("status", answer)

    def test_confirmation_is_final(self):
        sid, _, _ = self.new_session()
        self.assertEqual(self.request("/dev/block?uuid=" + sid)[0], 200)
        self.assertEqual(self.request("/dev/confirm?uuid=" + sid)[0], 404)
        self.assertEqual(self.status_of(sid), {"status": "blocked"})

    def test_tokens_are_distinct_per_sign_in(self):
        tokens = {self.sign_in("alice")["token"] for _ in range(5)}
        self.assertEqual(len(tokens), 5)


class ProfileTest(ServiceCase):
    def test_profile_read_and_nickname_change(self):
        token = self.sign_in("bob")["token"]
        status, user = self.profile(token)
        self.assertEqual((status, user["nickname"], user["status"]), (200, "bob", "active"))
        status, user = self.profile(token, "PUT", {"nickname": "  <b>老王</b> "})
        self.assertEqual(status, 200)
        self.assertEqual(user["nickname"], "<b>老王</b>")
        self.assertEqual(self.profile(token)[1]["nickname"], "<b>老王</b>")

    def test_bad_tokens_get_401(self):
        token = self.sign_in()["token"]
        for headers in (
            {},
            {"Authorization": "Bearer"},
            {"Authorization": "Bearer not-a-token"},
            {"Authorization": "Basic " + token},
            {"Authorization": "Bearer " + token[:-1]},
        ):
            with self.subTest(headers=headers):
                self.assertEqual(self.request("/api/user/profile", headers=headers)[0], 401)
                put = self.request(
                    "/api/user/profile", "PUT", headers, json.dumps({"nickname": "x"}).encode()
                )
                self.assertEqual(put[0], 401)

    def test_expired_token_gets_401(self):
        token = self.sign_in()["token"]
        self.clock.now += 7 * 24 * 3600
        self.assertEqual(self.profile(token)[0], 401)

    def test_invalid_nicknames_change_nothing(self):
        token = self.sign_in("carol")["token"]
        for body in (b"not json", {}, {"nickname": "   "}, {"nickname": 7}, {"nickname": "n" * 33}):
            with self.subTest(body=body):
                self.assertEqual(self.profile(token, "PUT", body)[0], 400)
        self.assertEqual(self.profile(token)[1]["nickname"], "carol")

    def test_oversized_body_is_refused(self):
        token = self.sign_in()["token"]
        status, _ = self.profile(token, "PUT", {"nickname": "x" * das.BODY_MAX})
        self.assertEqual(status, 413)


class BlockedTest(ServiceCase):
    service_args = {"blocked": ["mallory"]}

    def test_blocked_account_confirms_without_token(self):
        answer = self.sign_in("mallory")
        self.assertEqual(answer["status"], "confirmed")
        self.assertEqual(answer["user"]["status"], "blocked")
        self.assertNotIn("token", answer)

    def test_user_blocked_after_sign_in(self):
        token = self.sign_in("dave")["token"]
        self.assertEqual(self.json("/dev/users/block?user=dave")[0], 200)
        status, user = self.profile(token)
        self.assertEqual((status, user["status"]), (200, "blocked"))
        self.assertEqual(self.profile(token, "PUT", {"nickname": "x"})[0], 403)
        self.json("/dev/users/unblock?user=dave")
        self.assertEqual(self.profile(token)[1]["status"], "active")


class AutoConfirmTest(ServiceCase):
    service_args = {"auto_confirm": 5, "auto_confirm_user": "demo"}

    def test_sessions_confirm_themselves_when_old_enough(self):
        sid, _, _ = self.new_session()
        self.clock.now += 4.9
        self.assertEqual(self.status_of(sid), {"status": "waiting"})
        self.clock.now += 0.1
        answer = self.status_of(sid)
        self.assertEqual((answer["status"], answer["user"]["nickname"]), ("confirmed", "demo"))
        self.assertEqual(self.profile(answer["token"])[0], 200)


class CorsTest(ServiceCase):
    def test_allowed_origins_are_echoed_with_exposed_headers(self):
        rows = [
            ("vornitel://localhost", True),
            ("http://127.0.0.1:41234", True),
            ("http://localhost:8000", True),
            ("https://127.0.0.1:41234", False),  # tests and the app use plain http
            ("http://127.0.0.1.evil.test", False),
            ("vornitel://other", False),
            ("null", False),
        ]
        for origin, allowed in rows:
            with self.subTest(origin=origin):
                _, headers, _ = self.request(
                    "/api/auth/qr-login?app_id=vornitel", headers={"Origin": origin}
                )
                echoed = headers.get("Access-Control-Allow-Origin")
                self.assertEqual(echoed, origin if allowed else None)
                if allowed:
                    exposed = headers["Access-Control-Expose-Headers"].split(",")
                    exposed = {h.strip() for h in exposed}
                    self.assertEqual(exposed, {"X-QR-UUID", "X-QR-Login-Code-Raw"})

    def test_preflight_allows_put_with_authorization(self):
        status, headers, _ = self.request(
            "/api/user/profile",
            "OPTIONS",
            {
                "Origin": APP_ORIGIN,
                "Access-Control-Request-Method": "PUT",
                "Access-Control-Request-Headers": "authorization,content-type",
            },
        )
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], APP_ORIGIN)
        self.assertIn("PUT", headers["Access-Control-Allow-Methods"])
        allowed = {h.strip().lower() for h in headers["Access-Control-Allow-Headers"].split(",")}
        self.assertLessEqual({"authorization", "content-type"}, allowed)


class CommandLineTest(unittest.TestCase):
    def test_prints_base_address_first_and_serves(self):
        proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "dev_account_service.py"), "--port", "0"]
            + ["--quiet", "--blocked", "eve"],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            base = proc.stdout.readline().strip()
            self.assertRegex(base, r"^http://127\.0\.0\.1:\d+$")
            qr_address = base + "/api/auth/qr-login?app_id=vornitel"
            with urllib.request.urlopen(qr_address, timeout=10) as r:
                sid = r.headers["X-QR-UUID"]
            urllib.request.urlopen(base + "/dev/confirm?user=eve&uuid=" + sid, timeout=10).close()
            with urllib.request.urlopen(base + "/api/auth/qr-login/status?uuid=" + sid) as r:
                self.assertEqual(json.loads(r.read())["user"]["status"], "blocked")
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
