#!/usr/bin/env python3
"""Development stand-in for Vornitel's account service. NOT a production service.

It speaks the four requests the page uses for the WeChat QR sign-in (QR image, sign-in status,
profile read, nickname change) over plain http on 127.0.0.1, so the desktop app, the page tests
and the demo can sign in without the real service. There is no WeChat here: the QR code encodes
a confirmation address on this same service, and opening that address (in a browser, with curl,
or from a test) confirms the sign-in. State lives in memory and is lost when the process ends.

Start:   python3 tools/dev_account_service.py --port 8787
         The first line on stdout is the base address, e.g. http://127.0.0.1:8787; give it to
         the app as VORNITEL_AUTH_BASE. --port 0 picks a free port.
Confirm: open the base address in a browser and follow a "confirm" link, or open
         <base>/dev/confirm?uuid=<session id>[&user=<name>] directly;
         <base>/dev/block?uuid=<session id> answers that session with "blocked".
Admin:   <base>/dev/users/block?user=<name> and /dev/users/unblock?user=<name>; on the command
         line --blocked NAME (repeatable) and --auto-confirm SECONDS, which confirms every new
         QR session as --auto-confirm-user once it is that old (used by the demo).

Python 3 standard library only. The QR encoder (byte mode, error correction M, else L, versions
1 to 6) and the PNG writer are small and local, so nothing has to be installed.
"""

import argparse
import html
import json
import secrets
import sys
import threading
import time
import urllib.parse
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# ---------------------------------------------------------------------------------------------
# QR encoder: byte mode, versions 1-6. Enough for a confirmation address of about 100 bytes.

# version -> level -> (EC codewords per block, [data codewords of each block])
_QR_BLOCKS = {
    1: {"L": (7, [19]), "M": (10, [16])},
    2: {"L": (10, [34]), "M": (16, [28])},
    3: {"L": (15, [55]), "M": (26, [44])},
    4: {"L": (20, [80]), "M": (18, [32, 32])},
    5: {"L": (26, [108]), "M": (24, [43, 43])},
    6: {"L": (18, [68, 68]), "M": (16, [27, 27, 27, 27])},
}
# The two level bits that go into the format information.
_QR_LEVEL_BITS = {"L": 1, "M": 0}
# Centre of the single alignment pattern of versions 2-6 (the others would overlap finders).
_QR_ALIGN = {2: 18, 3: 22, 4: 26, 5: 30, 6: 34}


def _gf_mul(x, y):
    """Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1, the QR field."""
    z = 0
    for i in reversed(range(8)):
        z = (z << 1) ^ ((z >> 7) * 0x11D)
        z ^= ((y >> i) & 1) * x
    return z


def _rs_generator(degree):
    """Coefficients (highest power dropped) of the product of (x - a^i), i < degree."""
    result = [0] * (degree - 1) + [1]
    root = 1
    for _ in range(degree):
        for j in range(degree):
            result[j] = _gf_mul(result[j], root)
            if j + 1 < degree:
                result[j] ^= result[j + 1]
        root = _gf_mul(root, 2)
    return result


def _rs_remainder(data, generator):
    result = [0] * len(generator)
    for b in data:
        factor = b ^ result.pop(0)
        result.append(0)
        for i, coef in enumerate(generator):
            result[i] ^= _gf_mul(coef, factor)
    return result


def _qr_codewords(data, version, level):
    """Data bits, padding, per-block error correction and interleaving."""
    ec_len, blocks = _QR_BLOCKS[version][level]
    capacity = sum(blocks)
    bits = []

    def put(value, length):
        bits.extend((value >> i) & 1 for i in reversed(range(length)))

    put(0b0100, 4)  # byte mode
    put(len(data), 8)  # count field is 8 bits below version 10
    for b in data:
        put(b, 8)
    put(0, min(4, capacity * 8 - len(bits)))  # terminator
    put(0, -len(bits) % 8)
    words = [int("".join(map(str, bits[i : i + 8])), 2) for i in range(0, len(bits), 8)]
    pad = 0xEC
    while len(words) < capacity:
        words.append(pad)
        pad ^= 0xEC ^ 0x11

    generator = _rs_generator(ec_len)
    data_blocks, ec_blocks, pos = [], [], 0
    for n in blocks:
        block = words[pos : pos + n]
        pos += n
        data_blocks.append(block)
        ec_blocks.append(_rs_remainder(block, generator))
    out = []
    for i in range(max(blocks)):
        out.extend(block[i] for block in data_blocks if i < len(block))
    for i in range(ec_len):
        out.extend(block[i] for block in ec_blocks)
    return out


def _qr_mask(mask, x, y):
    return (
        (x + y) % 2 == 0,
        y % 2 == 0,
        x % 3 == 0,
        (x + y) % 3 == 0,
        (x // 3 + y // 2) % 2 == 0,
        x * y % 2 + x * y % 3 == 0,
        (x * y % 2 + x * y % 3) % 2 == 0,
        ((x + y) % 2 + x * y % 3) % 2 == 0,
    )[mask]


def _qr_penalty(m):
    """The standard's four penalty rules; the mask with the lowest total is used."""
    n = len(m)
    score = 0
    lines = [row for row in m] + [[m[y][x] for y in range(n)] for x in range(n)]
    for line in lines:
        run = 1
        for i in range(1, n + 1):
            if i < n and line[i] == line[i - 1]:
                run += 1
                continue
            if run >= 5:
                score += run - 2
            run = 1
        padded = [False] * 4 + list(line) + [False] * 4
        for i in range(len(padded) - 10):
            window = padded[i : i + 11]
            if window in (_QR_FINDER_A, _QR_FINDER_B):
                score += 40
    for y in range(n - 1):
        for x in range(n - 1):
            if m[y][x] == m[y][x + 1] == m[y + 1][x] == m[y + 1][x + 1]:
                score += 3
    dark = sum(sum(row) for row in m)
    score += abs(dark * 20 - n * n * 10) // (n * n) * 10
    return score


_QR_FINDER_A = [True, False, True, True, True, False, True, False, False, False, False]
_QR_FINDER_B = list(reversed(_QR_FINDER_A))


def qr_matrix(data, level="M"):
    """Modules (True = dark) of the smallest QR code of versions 1-6 holding `data` (bytes).

    Tries the given level, then L. Raises ValueError when the data does not fit.
    """
    for lvl in dict.fromkeys([level, "L"]):
        for version in range(1, 7):
            if sum(_QR_BLOCKS[version][lvl][1]) * 8 >= 4 + 8 + 8 * len(data):
                return _qr_build(data, version, lvl)
    raise ValueError("data too long for a version 1-6 QR code")


def _qr_build(data, version, level):
    n = 17 + 4 * version
    mods = [[False] * n for _ in range(n)]
    func = [[False] * n for _ in range(n)]

    def setf(x, y, dark):
        mods[y][x] = dark
        func[y][x] = True

    for i in range(n):  # timing patterns
        setf(6, i, i % 2 == 0)
        setf(i, 6, i % 2 == 0)
    for cx, cy in ((3, 3), (n - 4, 3), (3, n - 4)):  # finders with their separators
        for dy in range(-4, 5):
            for dx in range(-4, 5):
                x, y = cx + dx, cy + dy
                if 0 <= x < n and 0 <= y < n:
                    dist = max(abs(dx), abs(dy))
                    setf(x, y, dist not in (2, 4))
    if version in _QR_ALIGN:
        c = _QR_ALIGN[version]
        for dy in range(-2, 3):
            for dx in range(-2, 3):
                setf(c + dx, c + dy, max(abs(dx), abs(dy)) != 1)
    _qr_format(setf, n, level, 0)  # reserve the format areas before placing data

    codewords = _qr_codewords(data, version, level)
    i, total = 0, len(codewords) * 8
    right = n - 1
    while right >= 1:  # two-module columns, zigzagging up and down, skipping the timing column
        if right == 6:
            right = 5
        upward = ((right + 1) & 2) == 0
        for vert in range(n):
            y = n - 1 - vert if upward else vert
            for x in (right, right - 1):
                if not func[y][x] and i < total:
                    mods[y][x] = (codewords[i >> 3] >> (7 - (i & 7))) & 1 == 1
                    i += 1
        right -= 2

    best = None
    for mask in range(8):
        trial = [row[:] for row in mods]
        for y in range(n):
            for x in range(n):
                if not func[y][x] and _qr_mask(mask, x, y):
                    trial[y][x] = not trial[y][x]

        def sett(x, y, dark, t=trial):
            t[y][x] = dark

        _qr_format(sett, n, level, mask)
        penalty = _qr_penalty(trial)
        if best is None or penalty < best[0]:
            best = (penalty, trial)
    return best[1]


def _qr_format(setm, n, level, mask):
    value = _QR_LEVEL_BITS[level] << 3 | mask
    rem = value
    for _ in range(10):
        rem = (rem << 1) ^ ((rem >> 9) * 0x537)
    bits = (value << 10 | rem) ^ 0x5412

    def bit(i):
        return (bits >> i) & 1 == 1

    for i in range(6):
        setm(8, i, bit(i))
    setm(8, 7, bit(6))
    setm(8, 8, bit(7))
    setm(7, 8, bit(8))
    for i in range(9, 15):
        setm(14 - i, 8, bit(i))
    for i in range(8):
        setm(n - 1 - i, 8, bit(i))
    for i in range(8, 15):
        setm(8, n - 15 + i, bit(i))
    setm(8, n - 8, True)  # the dark module


# ---------------------------------------------------------------------------------------------
# PNG writer (8-bit grey or RGB, no interlace).


def png_bytes(width, height, rows, rgb=False):
    """PNG file of `rows`, each a bytes object of width (grey) or 3 * width (RGB) samples."""

    def chunk(kind, body):
        crc = zlib.crc32(kind + body) & 0xFFFFFFFF
        return len(body).to_bytes(4, "big") + kind + body + crc.to_bytes(4, "big")

    header = (
        width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 2 if rgb else 0, 0, 0, 0])
    )
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def qr_png(text, scale=6, border=4):
    """PNG image of the QR code for `text`, with the standard four-module quiet zone."""
    m = qr_matrix(text.encode("utf-8"))
    size = len(m) + 2 * border
    rows = []
    for y in range(size):
        line = bytearray()
        for x in range(size):
            mx, my = x - border, y - border
            dark = 0 <= mx < len(m) and 0 <= my < len(m) and m[my][mx]
            line += (b"\x00" if dark else b"\xff") * scale
        rows.extend([bytes(line)] * scale)
    return png_bytes(size * scale, size * scale, rows)


def avatar_png(seed):
    """A 64 x 64 two-tone square so the user bar has a real image to show."""
    digest = zlib.crc32(seed.encode("utf-8"))
    fg = bytes([64 + (digest & 0x7F), 64 + (digest >> 8 & 0x7F), 64 + (digest >> 16 & 0x7F)])
    bg = b"\x13\x17\x22"
    rows = []
    for y in range(64):
        line = bytearray()
        for x in range(64):
            cell = (x // 16 if x < 32 else 3 - x // 16) + 4 * (y // 16)  # mirrored 4 x 4 grid
            line += fg if (digest >> (cell % 16)) & 1 else bg
        rows.append(bytes(line))
    return png_bytes(64, 64, rows, rgb=True)


# ---------------------------------------------------------------------------------------------
# Account state. One lock guards everything; requests are short and never wait while holding it.

APP_ID = "vornitel"
NICKNAME_MAX = 32
BODY_MAX = 4096
# Overlapping status polls of the page must all see a confirmation, so a confirmed session keeps
# answering for this long after its token was first handed out, then disappears.
CONFIRMED_GRACE_SEC = 15


class AccountService:
    def __init__(
        self,
        clock=time.monotonic,
        session_ttl=300.0,
        token_ttl=7 * 24 * 3600.0,
        auto_confirm=None,
        auto_confirm_user="demo",
        blocked=(),
    ):
        self.clock = clock
        self.session_ttl = session_ttl
        self.token_ttl = token_ttl
        self.auto_confirm = auto_confirm
        self.auto_confirm_user = auto_confirm_user
        self.lock = threading.Lock()
        self.base = ""
        self.sessions = {}  # uuid -> {"created", "state", "user", "token", "delivered"}
        self.users = {}  # name -> user object
        self.tokens = {}  # token -> {"user": name, "expires": t}
        for name in blocked:
            self._user(name)["status"] = "blocked"

    def _user(self, name):
        user = self.users.get(name)
        if user is None:
            user = {
                "id": "u-" + uuid.uuid5(uuid.NAMESPACE_URL, "vornitel-dev/" + name).hex[:12],
                "name": name,
                "nickname": name,
                "avatarUrl": "",
                "status": "active",
            }
            self.users[name] = user
        user["avatarUrl"] = self.base + "/dev/avatar/" + user["id"] + ".png" if self.base else ""
        return user

    def _session(self, sid):
        """The live session `sid`, or None when it is unknown or has run out."""
        s = self.sessions.get(sid)
        if s is None:
            return None
        now = self.clock()
        gone = now - s["created"] > self.session_ttl or (
            s["delivered"] is not None and now - s["delivered"] > CONFIRMED_GRACE_SEC
        )
        if gone:
            del self.sessions[sid]
            return None
        return s

    def new_session(self):
        with self.lock:
            sid = str(uuid.uuid4())
            self.sessions[sid] = {
                "created": self.clock(),
                "state": "waiting",
                "user": None,
                "token": None,
                "delivered": None,
            }
            return sid

    def confirm_url(self, sid):
        return self.base + "/dev/confirm?uuid=" + sid

    def settle(self, sid, state, name=None):
        """Confirm (as user `name`) or block a waiting session. False when it is not waiting."""
        with self.lock:
            s = self._session(sid)
            if s is None or s["state"] != "waiting":
                return False
            self._settle(s, state, name)
            return True

    def _settle(self, s, state, name):
        s["state"] = state
        if state == "confirmed":
            user = self._user(name or "dev")
            s["user"] = user["name"]
            # A blocked account is told so and gets no token.
            if user["status"] != "blocked":
                token = secrets.token_urlsafe(32)
                expires = self.clock() + self.token_ttl
                self.tokens[token] = {"user": user["name"], "expires": expires}
                s["token"] = token

    def status(self, sid):
        with self.lock:
            s = self._session(sid)
            if s is None:
                return {"error": "二维码已失效"}
            if (
                s["state"] == "waiting"
                and self.auto_confirm is not None
                and self.clock() - s["created"] >= self.auto_confirm
            ):
                self._settle(s, "confirmed", self.auto_confirm_user)
            if s["state"] == "waiting":
                return {"status": "waiting"}
            if s["state"] == "blocked":
                return {"status": "blocked"}
            if s["delivered"] is None:
                s["delivered"] = self.clock()
            answer = {"status": "confirmed", "user": dict(self._user(s["user"]))}
            if s["token"]:
                answer["token"] = s["token"]
            return answer

    def token_user(self, token):
        """The user object behind a live token, or None."""
        with self.lock:
            t = self.tokens.get(token)
            if t is None:
                return None
            if self.clock() >= t["expires"]:
                del self.tokens[token]
                return None
            return self._user(t["user"])

    def set_nickname(self, token, nickname):
        with self.lock:
            t = self.tokens.get(token)
            if t is None or self.clock() >= t["expires"]:
                return None
            user = self._user(t["user"])
            user["nickname"] = nickname
            return dict(user)

    def set_blocked(self, name, blocked):
        with self.lock:
            user = self._user(name)
            user["status"] = "blocked" if blocked else "active"
            return dict(user)

    def pending(self):
        """Ids of the sessions still waiting for a confirmation."""
        with self.lock:
            live = [(sid, self._session(sid)) for sid in list(self.sessions)]
            return [sid for sid, s in live if s is not None and s["state"] == "waiting"]


# ---------------------------------------------------------------------------------------------
# HTTP front.


def origin_allowed(origin, extra=()):
    """The app's own origin and loopback http origins (page tests) may call the service."""
    if not origin:
        return False
    if origin == "vornitel://localhost" or origin in extra:
        return True
    parts = urllib.parse.urlsplit(origin)
    return (
        parts.scheme == "http"
        and parts.hostname in ("127.0.0.1", "localhost")
        and parts.path == ""
    )


class Handler(BaseHTTPRequestHandler):
    server_version = "VornitelDevAccount/1"
    protocol_version = "HTTP/1.1"

    @property
    def svc(self):
        return self.server.service

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("dev-account: " + (fmt % args) + "\n")

    def _cors(self):
        origin = self.headers.get("Origin", "")
        if origin_allowed(origin, self.server.extra_origins):
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Expose-Headers", "X-QR-UUID, X-QR-Login-Code-Raw")
        self.send_header("Vary", "Origin")

    def _send(self, status, body, ctype, headers=()):
        self.send_response(status)
        self._cors()
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, obj):
        body = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self._send(status, body, "application/json; charset=utf-8")

    def _html(self, status, title, inner):
        page = (
            '<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>'
            + html.escape(title)
            + "</title><body style=\"font-family:sans-serif;margin:2em\"><h1>"
            + html.escape(title)
            + "</h1>"
            + inner
            + "<p><small>Vornitel development account service (not a production service)"
            "</small></p></body></html>"
        )
        self._send(status, page.encode("utf-8"), "text/html; charset=utf-8")

    def _bearer(self):
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        return token.strip() if scheme.lower() == "bearer" and token.strip() else None

    def do_OPTIONS(self):
        self.send_response(204)
        self._cors()
        if origin_allowed(self.headers.get("Origin", ""), self.server.extra_origins):
            self.send_header("Access-Control-Allow-Methods", "GET, PUT, OPTIONS")
            self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
            self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        route = {
            "/api/auth/qr-login": self._qr_login,
            "/api/auth/qr-login/status": self._qr_status,
            "/api/user/profile": self._profile_get,
            "/dev/confirm": self._dev_confirm,
            "/dev/block": self._dev_block,
            "/dev/users/block": self._dev_user_block,
            "/dev/users/unblock": self._dev_user_block,
            "/": self._dev_index,
        }.get(url.path)
        if route is not None:
            route(q, url.path)
        elif url.path.startswith("/dev/avatar/") and url.path.endswith(".png"):
            self._send(200, avatar_png(url.path), "image/png")
        else:
            self._json(404, {"error": "not found"})

    def do_PUT(self):
        if urllib.parse.urlsplit(self.path).path != "/api/user/profile":
            self._json(404, {"error": "not found"})
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > BODY_MAX:
            self.close_connection = True
            self._json(413, {"error": "body too large"})
            return
        raw = self.rfile.read(length)
        token = self._bearer()
        if token is None or self.svc.token_user(token) is None:
            self._json(401, {"error": "unauthorized"})
            return
        if self.svc.token_user(token)["status"] == "blocked":
            self._json(403, {"error": "account blocked"})
            return
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            body = None
        nickname = body.get("nickname") if isinstance(body, dict) else None
        if not isinstance(nickname, str) or not nickname.strip():
            self._json(400, {"error": "nickname must be non-empty text"})
            return
        nickname = nickname.strip()
        if len(nickname) > NICKNAME_MAX:
            self._json(400, {"error": "nickname longer than %d characters" % NICKNAME_MAX})
            return
        user = self.svc.set_nickname(token, nickname)
        if user is None:
            self._json(401, {"error": "unauthorized"})
        else:
            self._json(200, user)

    def _qr_login(self, q, _path):
        if q.get("app_id") != APP_ID:
            self._json(400, {"error": "unknown app_id"})
            return
        sid = self.svc.new_session()
        image = qr_png(self.svc.confirm_url(sid))
        self._send(
            200,
            image,
            "image/png",
            [("X-QR-UUID", sid), ("X-QR-Login-Code-Raw", "VORNITEL LOGIN " + sid)],
        )

    def _qr_status(self, q, _path):
        self._json(200, self.svc.status(q.get("uuid", "")))

    def _profile_get(self, _q, _path):
        token = self._bearer()
        user = self.svc.token_user(token) if token else None
        if user is None:
            self._json(401, {"error": "unauthorized"})
        else:
            self._json(200, dict(user))

    def _dev_confirm(self, q, _path):
        name = (q.get("user") or "dev").strip()[:NICKNAME_MAX] or "dev"
        if self.svc.settle(q.get("uuid", ""), "confirmed", name):
            self._html(200, "已确认登录", "<p>用户: " + html.escape(name) + "</p>")
        else:
            self._html(404, "二维码已失效", "<p>没有等待确认的会话。</p>")

    def _dev_block(self, q, _path):
        if self.svc.settle(q.get("uuid", ""), "blocked"):
            self._html(200, "已拒绝登录", "<p>该会话将收到 blocked。</p>")
        else:
            self._html(404, "二维码已失效", "<p>没有等待确认的会话。</p>")

    def _dev_user_block(self, q, path):
        name = q.get("user", "").strip()
        if not name:
            self._json(400, {"error": "user missing"})
            return
        self._json(200, self.svc.set_blocked(name, path.endswith("/block")))

    def _dev_index(self, _q, _path):
        items = "".join(
            "<li><code>%s</code> <a href=\"/dev/confirm?uuid=%s\">confirm</a> "
            "<a href=\"/dev/block?uuid=%s\">block</a></li>" % (sid, sid, sid)
            for sid in self.svc.pending()
        )
        self._html(
            200,
            "Vornitel 开发账号服务",
            "<p>等待中的扫码会话:</p><ul>" + (items or "<li>无</li>") + "</ul>",
        )


def make_server(service, port=0, quiet=False, extra_origins=()):
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.service = service
    server.quiet = quiet
    server.extra_origins = tuple(extra_origins)
    service.base = "http://127.0.0.1:%d" % server.server_address[1]
    return server


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, default=8787, help="port on 127.0.0.1 (0: any free one)")
    p.add_argument(
        "--auto-confirm",
        type=float,
        metavar="SECONDS",
        help="confirm every QR session once it is this old",
    )
    p.add_argument("--auto-confirm-user", default="demo", help="user for --auto-confirm")
    p.add_argument("--blocked", action="append", default=[], metavar="NAME", help="blocked user")
    p.add_argument("--session-ttl", type=float, default=300.0, help="QR session lifetime (s)")
    p.add_argument("--token-ttl", type=float, default=7 * 24 * 3600.0, help="token lifetime (s)")
    p.add_argument("--allow-origin", action="append", default=[], help="another allowed origin")
    p.add_argument("--quiet", action="store_true", help="no request log on stderr")
    args = p.parse_args(argv)

    service = AccountService(
        session_ttl=args.session_ttl,
        token_ttl=args.token_ttl,
        auto_confirm=args.auto_confirm,
        auto_confirm_user=args.auto_confirm_user,
        blocked=args.blocked,
    )
    server = make_server(service, args.port, args.quiet, args.allow_origin)
    print(service.base, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
