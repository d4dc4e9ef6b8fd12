"""Simulated A-share market serving the five quote endpoints on loopback.

  python3 -m tools.market_sim --seed 7 --speed 1 --state-dir /tmp/sim   (from the repository root)

Two listeners on 127.0.0.1: plain HTTP for the Eastmoney list and daily K-lines (and the
admin address /admin/...), HTTPS for the Eastmoney suggestion and both Tencent endpoints, with
a throwaway CA and a leaf for 127.0.0.1 made by the openssl command at start. The settings the
app needs (VORNITEL_*_HOST, VORNITEL_CA_BUNDLE) are written to STATE_DIR/env.json and
STATE_DIR/env.sh and printed as one JSON line on standard output once the listeners are up.

Simulated time: --speed simulated minutes pass per real second (0 stops the clock), starting at
--start on the first trading day (--date, default today or the next weekday), --lunch-speedup
times faster through the lunch break. The session runs 09:30-11:30 and 13:00-15:00 with one
minute bar a minute (09:30 carries the opening auction). After the close the clock waits
--close-pause simulated minutes and then starts the next trading day at 09:30 (--no-loop keeps
the market closed instead). A finished day becomes the newest daily bar; suspended stocks
answer "-" in the list and no minute bars. Prices and volumes come from seeded random walks:
the same seed gives the same market whatever the order of the requests.

Days: by default shaped like a real A-share day: the 09:30 print (the opening auction) 4-5.5
times the day's average minute, 09:31 about 3 times fading to about 1.2 by 09:45, a small bump
at 13:01, the last half hour about 1.3-1.7 times, every minute scattered by about 30 %
(lognormal), prices walking with the stock's own daily volatility (about 1-3.5 % on the main
boards, 2-6.5 % on ChiNext, STAR and Beijing; --volatility CODE=PCT pins one), more restless at
the open than at midday (intraday volatility is U-shaped). --calm gives quiet
days instead (small moves, no minute above three times the average) on which only scripted
events stand out.

Scripted events (--event CODE,HH:MM,KIND[,DAY], every simulated day or only on day DAY, the
first simulated day being 0), price moves sized to the stock (the figures for a 2 % stock):
spike (one minute of about ten times the usual volume), rise / drop (about 2.6% in four
minutes on heavy volume), selloff (a climb to the day's high, then about 5% down from it),
turnover (half an hour of four times the volume), surge (three minutes of six times the day's
average minute, the price unmoved), jump / dive (1.25 daily volatilities up / down over five
minutes on three times the usual volume). Unless --calm or --no-random-events, seeded random events
of the first five kinds are added as well.
--repeat CODE,MINUTES,KIND[,DAY] scripts the event every MINUTES session minutes (the lunch
break left out) from 09:30 + MINUTES to the close, so that a monitor started at any time of the
day sees one soon.

The whole market (default; --named-only serves the 450 named stocks alone): about 5,400 rows,
the named stocks plus generated ones on every board, Beijing included, with seeded events of
their own; the list endpoint serves at most 100 rows a page like the real service, and its rows
carry f5/f6 (the running totals of the minute bars), f11/f22 (five- and one-minute change) and
f124 (the simulated clock as Unix seconds).

A holiday (--holiday): the quote services then keep answering with the last trading day. The
simulator serves the weekday before today (before --date when given) as its trading day, with
the clock at 15:00 (unless --start says otherwise) and staying after the close, so the minute
answer carries that earlier date and a finished session that does not change.

Faults (--fault or POST /admin/faults): ENDPOINT[@CODE]=KIND[:ARG][*TIMES], with ENDPOINT one
of search, list, kline, fqkline, minute or *, and KIND one of
  delay:S    wait S seconds before answering
  slow:S     send the headers, then trickle the body over S seconds
  status:N   answer the normal JSON body with HTTP status N
  html[:N]   answer an HTML error page (status N, default 200)
  nodata     answer JSON without the data member
  close      close the connection without an answer
Admin (plain HTTP listener): GET/POST /admin/clock {"time":"10:06","day":0,"speed":0} (with
--speed 0 the clock stands still and only moves when told: a steppable clock for tests and
benchmarks), GET/POST/DELETE /admin/faults, POST /admin/events {"code","time","kind","day"}
("day" optional),
GET/DELETE /admin/requests (the requests received, newest last).
"""

import argparse
import datetime
import faulthandler
import http.server
import json
import math
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from . import answers
from . import market as mk
from . import whole_market

ENDPOINTS = {
    # path: (name, listener scheme, builder)
    "/api/suggest/get": ("search", "https", answers.suggest),
    "/api/qt/clist/get": ("list", "http", answers.market_list),
    "/api/qt/stock/kline/get": ("kline", "http", answers.em_kline),
    "/appstock/app/fqkline/get": ("fqkline", "https", answers.tx_fqkline),
    "/appstock/app/minute/query": ("minute", "https", answers.tx_minute),
}
FAULT_KINDS = ("delay", "slow", "status", "html", "nodata", "close")


# ---- certificates ---------------------------------------------------------------------------


def make_certificates(state_dir):
    """A throwaway CA and a leaf for 127.0.0.1 signed by it; returns (ca, leaf, key) paths."""
    ca_key = os.path.join(state_dir, "ca.key")
    ca_pem = os.path.join(state_dir, "ca.pem")
    leaf_key = os.path.join(state_dir, "leaf.key")
    leaf_csr = os.path.join(state_dir, "leaf.csr")
    leaf_pem = os.path.join(state_dir, "leaf.pem")
    ext = os.path.join(state_dir, "leaf.ext")
    with open(ext, "w") as f:
        f.write(
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
            "subjectKeyIdentifier=hash\n"
            "authorityKeyIdentifier=keyid\n"
        )
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(args):
        subprocess.run(
            ["openssl"] + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )

    run(
        ["req", "-x509"]
        + ec
        + [
            "-keyout",
            ca_key,
            "-out",
            ca_pem,
            "-days",
            "30",
            "-subj",
            "/O=Vornitel development/CN=Vornitel market simulator CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign",
        ]
    )
    run(
        ["req"]
        + ec
        + ["-keyout", leaf_key, "-out", leaf_csr, "-subj", "/O=Vornitel development/CN=127.0.0.1"]
    )
    run(
        [
            "x509",
            "-req",
            "-in",
            leaf_csr,
            "-CA",
            ca_pem,
            "-CAkey",
            ca_key,
            "-set_serial",
            str(int.from_bytes(os.urandom(8), "big")),
            "-days",
            "30",
            "-extfile",
            ext,
            "-out",
            leaf_pem,
        ]
    )
    for p in (ca_key, leaf_key):
        os.chmod(p, 0o600)
    return ca_pem, leaf_pem, leaf_key


# ---- faults ---------------------------------------------------------------------------------


class Faults:
    def __init__(self):
        self._lock = threading.Lock()
        self._items = []

    @staticmethod
    def parse(text):
        """ENDPOINT[@CODE]=KIND[:ARG][*TIMES] to a fault dict."""
        target, sep, action = text.partition("=")
        if not sep:
            raise ValueError("fault must look like ENDPOINT=KIND[:ARG], got %r" % text)
        endpoint, _, code = target.partition("@")
        times = None
        if "*" in action:
            action, _, t = action.partition("*")
            times = int(t)
        kind, _, arg = action.partition(":")
        return Faults.check(
            {
                "endpoint": endpoint,
                "code": code or None,
                "kind": kind,
                "arg": arg or None,
                "times": times,
            }
        )

    @staticmethod
    def check(f):
        names = {v[0] for v in ENDPOINTS.values()} | {"*"}
        if f.get("endpoint") not in names:
            raise ValueError("fault endpoint must be one of %s" % ", ".join(sorted(names)))
        if f.get("kind") not in FAULT_KINDS:
            raise ValueError("fault kind must be one of %s" % ", ".join(FAULT_KINDS))
        arg = f.get("arg")
        if f["kind"] in ("delay", "slow", "status") and arg is None:
            raise ValueError("fault %s needs an argument" % f["kind"])
        if arg is not None:
            float(arg)
        return {
            "endpoint": f["endpoint"],
            "code": f.get("code"),
            "kind": f["kind"],
            "arg": None if arg is None else str(arg),
            "times": f.get("times"),
        }

    def add(self, f):
        with self._lock:
            self._items.append(f)

    def clear(self):
        with self._lock:
            self._items = []

    def list(self):
        with self._lock:
            return [dict(f) for f in self._items]

    def take(self, endpoint, raw_query):
        """The first fault matching a request (counting it down), or None."""
        with self._lock:
            for f in self._items:
                if f["endpoint"] not in ("*", endpoint):
                    continue
                if f["code"] and f["code"] not in raw_query:
                    continue
                if f["times"] is not None:
                    f["times"] -= 1
                    if f["times"] <= 0:
                        self._items.remove(f)
                return dict(f)
        return None


# ---- HTTP -----------------------------------------------------------------------------------


def parse_query(raw):
    """Query text to a dict. '+' stays '+' (the list filter sends it literally)."""
    out = {}
    for part in raw.split("&"):
        if not part:
            continue
        k, _, v = part.partition("=")
        out[urllib.parse.unquote(k)] = urllib.parse.unquote(v, errors="replace")
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "market-sim/1"
    # Headers and body go out in two writes; with Nagle's algorithm the body then waits for
    # the client's delayed acknowledgement, about 40 ms an answer.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.sim.verbose:
            sys.stderr.write("market_sim %s %s\n" % (self.server.scheme, fmt % args))

    def _send(self, status, body, ctype="application/json; charset=utf-8", slow=0.0):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if slow > 0 and body:
            chunks = 10
            step = max(1, len(body) // chunks)
            for i in range(0, len(body), step):
                self.wfile.write(body[i : i + step])
                self.wfile.flush()
                time.sleep(slow / chunks)
        else:
            self.wfile.write(body)

    def _json(self, status, obj, slow=0.0):
        body = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self._send(status, body, slow=slow)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def _dispatch(self, method):
        sim = self.server.sim
        path, _, raw = self.path.partition("?")
        if path.startswith("/admin/") and self.server.scheme == "http":
            return self._admin(method, path, raw)
        entry = ENDPOINTS.get(path)
        if method != "GET" or entry is None or entry[1] != self.server.scheme:
            return self._send(
                404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html; charset=utf-8"
            )
        name, _, build = entry
        sim.log_request(self.server.scheme, name, path, raw, self.headers)
        fault = sim.faults.take(name, raw)
        slow = 0.0
        status = 200
        if fault:
            kind, arg = fault["kind"], fault["arg"]
            if kind == "close":
                self.close_connection = True
                return
            if kind == "delay":
                time.sleep(float(arg))
            elif kind == "slow":
                slow = float(arg)
            elif kind == "status":
                status = int(float(arg))
            elif kind == "html":
                code = int(float(arg)) if arg else 200
                return self._send(
                    code,
                    b"<!DOCTYPE html><html><head><title>Error</title></head>"
                    b"<body>Service busy</body></html>",
                    "text/html; charset=utf-8",
                )
            elif kind == "nodata":
                return self._json(200, {"rc": 102, "code": -1, "msg": "no data"})
        try:
            obj = build(sim.market, parse_query(raw))
        except Exception as e:  # a bug of the simulator must not kill its listener
            sys.stderr.write("market_sim: %s failed: %r\n" % (name, e))
            return self._send(500, b"<html><body>internal error</body></html>", "text/html")
        self._json(status, obj, slow=slow)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if not n:
            return {}
        return json.loads(self.rfile.read(n).decode("utf-8"))

    def _admin(self, method, path, raw):
        sim = self.server.sim
        try:
            if path == "/admin/clock":
                if method == "POST":
                    b = self._body()
                    sim.market.clock.set(
                        minute=mk.parse_hhmm(b["time"]) if "time" in b else None,
                        day=b.get("day"),
                        speed=b.get("speed"),
                    )
                return self._json(200, sim.clock_state())
            if path == "/admin/faults":
                if method == "POST":
                    sim.faults.add(Faults.check(self._body()))
                elif method == "DELETE":
                    sim.faults.clear()
                return self._json(200, {"faults": sim.faults.list()})
            if path == "/admin/events" and method == "POST":
                b = self._body()
                sim.market.add_event(b["code"], mk.parse_hhmm(b["time"]), b["kind"], b.get("day"))
                return self._json(
                    200,
                    {
                        "events": [
                            {"code": c, "time": mk.minute_text(m), "kind": k, "day": d}
                            for c, m, k, d in sim.market.scripted
                        ]
                    },
                )
            if path == "/admin/requests":
                if method == "DELETE":
                    sim.clear_requests()
                return self._json(200, {"requests": sim.requests()})
            if path == "/admin/env":
                return self._json(200, sim.env)
        except (KeyError, ValueError, TypeError, json.JSONDecodeError) as e:
            return self._json(400, {"error": str(e)})
        return self._json(404, {"error": "unknown admin address"})


class Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The default backlog of 5 drops the connections of a burst of parallel calls, which the
    # clients then retry only a second later.
    request_queue_size = 128

    def __init__(self, addr, sim, scheme, ssl_context=None):
        self.sim = sim
        self.scheme = scheme
        self.ssl_context = ssl_context
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a stalled client cannot
        # hold up the accept loop.
        if self.ssl_context is not None:
            request.settimeout(30)
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            try:
                super().finish_request(request, client_address)
            finally:
                request.close()
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.sim.verbose:
            super().handle_error(request, client_address)


class Simulator:
    """The market plus its two listeners; usable in-process by tests."""

    def __init__(
        self, market, state_dir, host="127.0.0.1", http_port=0, https_port=0, verbose=False
    ):
        self.market = market
        self.state_dir = state_dir
        self.verbose = verbose
        self.faults = Faults()
        self._req_lock = threading.Lock()
        self._requests = []
        os.makedirs(state_dir, exist_ok=True)
        self.ca_pem, leaf, key = make_certificates(state_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(leaf, key)
        self.http = Listener((host, http_port), self, "http")
        self.https = Listener((host, https_port), self, "https", ctx)
        hp = "%s:%d" % (host, self.http.server_address[1])
        sp = "%s:%d" % (host, self.https.server_address[1])
        self.http_base = "http://" + hp
        self.https_base = "https://" + sp
        self.env = {
            "VORNITEL_EM_SEARCH_HOST": sp,
            "VORNITEL_EM_LIST_HOST": hp,
            "VORNITEL_EM_KLINE_HOST": hp,
            "VORNITEL_TX_KLINE_HOST": sp,
            "VORNITEL_TX_MINUTE_HOST": sp,
            "VORNITEL_CA_BUNDLE": os.path.abspath(self.ca_pem),
        }
        self._threads = []

    def start(self):
        for srv in (self.http, self.https):
            t = threading.Thread(target=srv.serve_forever, daemon=True)
            t.start()
            self._threads.append(t)
        with open(os.path.join(self.state_dir, "env.json"), "w") as f:
            json.dump(self.env, f, indent=2)
        with open(os.path.join(self.state_dir, "env.sh"), "w") as f:
            for k, v in self.env.items():
                f.write("export %s='%s'\n" % (k, v))
            f.write("export MARKET_SIM_ADMIN='%s/admin'\n" % self.http_base)

    def stop(self):
        for srv in (self.http, self.https):
            srv.shutdown()
            srv.server_close()

    def log_request(self, scheme, name, path, raw, headers):
        with self._req_lock:
            self._requests.append(
                {
                    "time": round(time.time(), 3),
                    "scheme": scheme,
                    "endpoint": name,
                    "path": path,
                    "query": raw,
                    "user_agent": headers.get("User-Agent"),
                    "referer": headers.get("Referer"),
                }
            )
            del self._requests[:-10000]

    def requests(self):
        with self._req_lock:
            return list(self._requests)

    def clear_requests(self):
        with self._req_lock:
            self._requests = []

    def clock_state(self):
        day, minute = self.market.clock.now()
        m = int(minute)
        return {
            "day": day,
            "date": self.market.date_of(day).isoformat(),
            "time": "%02d:%02d" % (m // 60 % 24, m % 60),
            "minute": minute,
            "speed": self.market.clock.speed,
            "bars": mk.bars_available(minute),
        }


def parse_volatility(text):
    code, sep, pct = text.partition("=")
    try:
        value = float(pct)
    except ValueError:
        value = None
    if not sep or not code.strip() or value is None or not math.isfinite(value):
        raise argparse.ArgumentTypeError("volatility must be CODE=PCT, got %r" % text)
    return code.strip(), value


def parse_event(text):
    parts = [p.strip() for p in text.split(",")]
    if len(parts) not in (3, 4):
        raise argparse.ArgumentTypeError("event must be CODE,HH:MM,KIND[,DAY], got %r" % text)
    code, t, kind = parts[:3]
    try:
        minute = mk.parse_hhmm(t)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))
    if kind not in mk.EVENT_KINDS:
        raise argparse.ArgumentTypeError("event kind must be one of %s" % ", ".join(mk.EVENT_KINDS))
    day = None
    if len(parts) == 4:
        if not parts[3].isdigit():
            raise argparse.ArgumentTypeError("event day must be 0, 1, ..., got %r" % parts[3])
        day = int(parts[3])
    return code, minute, kind, day


def parse_repeat(text):
    """CODE,MINUTES,KIND[,DAY] to the (code, minute, kind, day) events it stands for."""
    parts = [p.strip() for p in text.split(",")]
    if len(parts) not in (3, 4) or not parts[1].isdigit() or int(parts[1]) < 1:
        raise argparse.ArgumentTypeError(
            "repeat must be CODE,MINUTES,KIND[,DAY] with MINUTES >= 1, got %r" % text
        )
    every = int(parts[1])
    first = parse_event(",".join([parts[0], "09:30"] + parts[2:]))
    return [(first[0], m, first[2], first[3]) for m in mk.SESSION[every::every]]


def parse_fault(text):
    try:
        return Faults.parse(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="python3 -m tools.market_sim",
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1],
    )
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument(
        "--speed",
        type=float,
        default=1.0,
        help="simulated minutes per real second (0 stops the clock); default 1",
    )
    ap.add_argument(
        "--start", help="simulated time at start, HH:MM (default 09:30, or 15:00 " "with --holiday)"
    )
    ap.add_argument("--date", help="first simulated trading day, YYYY-MM-DD (default today)")
    ap.add_argument("--no-loop", action="store_true", help="stay at the close after 15:00")
    ap.add_argument(
        "--lunch-speedup",
        type=float,
        default=6.0,
        help="how many times faster the clock runs through the lunch break",
    )
    ap.add_argument(
        "--close-pause",
        type=float,
        default=10.0,
        help="simulated minutes between the close and the next day's open",
    )
    ap.add_argument(
        "--calm",
        action="store_true",
        help="quiet intraday moves and no random events: only --event moves",
    )
    ap.add_argument(
        "--no-random-events",
        action="store_true",
        help="realistic days without the seeded random events: only --event " "stands out",
    )
    ap.add_argument(
        "--holiday",
        action="store_true",
        help="serve the weekday before today (or before --date) as the trading "
        "day, finished and unchanging, as the quote services do on a holiday",
    )
    ap.add_argument(
        "--event", action="append", type=parse_event, default=[], metavar="CODE,HH:MM,KIND[,DAY]"
    )
    ap.add_argument(
        "--repeat",
        action="append",
        type=parse_repeat,
        default=[],
        metavar="CODE,MINUTES,KIND[,DAY]",
        help="the event every MINUTES session minutes from 09:30 + MINUTES on",
    )
    ap.add_argument(
        "--volatility",
        action="append",
        type=parse_volatility,
        default=[],
        metavar="CODE=PCT",
        help="pin a stock's daily volatility in percent (at most half its board's limit)",
    )
    ap.add_argument(
        "--fault",
        action="append",
        type=parse_fault,
        default=[],
        metavar="ENDPOINT[@CODE]=KIND[:ARG][*TIMES]",
    )
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument(
        "--state-dir",
        help="where certificates and env files go (default: a new " "temporary directory)",
    )
    ap.add_argument(
        "--named-only",
        action="store_true",
        help="serve only the 450 named stocks instead of the whole market (about 5,400 rows)",
    )
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)

    faulthandler.register(signal.SIGUSR1)  # kill -USR1 PID prints every thread's stack
    try:
        start_date = datetime.date.fromisoformat(args.date) if args.date else None
        start = mk.parse_hhmm(args.start or ("15:00" if args.holiday else "09:30"))
    except ValueError as e:
        ap.error(str(e))
    if args.holiday:
        start_date = mk.weekday_before(start_date or datetime.date.today())
    clock = mk.Clock(
        start_minute=start,
        speed=args.speed,
        loop=not (args.no_loop or args.holiday),
        close_pause=args.close_pause,
        lunch_speedup=args.lunch_speedup,
    )
    market = (mk.Market if args.named_only else whole_market.WholeMarket)(
        seed=args.seed,
        start_date=start_date,
        calm=args.calm,
        random_events=not args.no_random_events,
        clock=clock,
    )
    for code, pct in args.volatility:
        try:
            market.set_volatility(code, pct / 100)
        except ValueError as e:
            ap.error(str(e))
    for code, minute, kind, day in args.event + [e for r in args.repeat for e in r]:
        try:
            market.add_event(code, minute, kind, day)
        except ValueError as e:
            ap.error(str(e))
    state_dir = args.state_dir or tempfile.mkdtemp(prefix="market-sim-")
    sim = Simulator(market, state_dir, "127.0.0.1", args.http_port, args.https_port, args.verbose)
    for f in args.fault:
        sim.faults.add(f)
    sim.start()
    if hasattr(market, "keep_warm"):
        # The whole market's sessions are drawn before the ready line, so the first list request
        # does not spend a provider's time limit waiting for them.
        market.warm()
        threading.Thread(target=market.keep_warm, args=(threading.Event(),), daemon=True).start()
    ready = dict(
        sim.env,
        MARKET_SIM_ADMIN=sim.http_base + "/admin",
        state_dir=state_dir,
        date=market.day0.isoformat(),
    )
    print(json.dumps(ready, ensure_ascii=False), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
