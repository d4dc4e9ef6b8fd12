"""Tests of the market simulator: answer layouts over real HTTP/HTTPS, determinism, the
intraday clock, scripted events and faults.

  python3 -m unittest discover -s tests/sim -v   (from the repository root)
"""

import datetime
import http.client
import json
import math
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from tools.market_sim import answers, server
from tools.market_sim import market as mk

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The app's own queries, as it writes them.
LIST_QUERY = (
    "pn=1&pz={pz}&po=1&np=1&ut=3e5a7c1f0b2d4e6a8c0e2a4c6e8a0c2e&fltt=2&invt=2&fid=f6"
    "&fs=m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23&fields=f12,f14,f2,f3,f6,f8"
)
KLINE_QUERY = (
    "secid={secid}&klt=101&fqt=1&lmt={lmt}&end=20500101&fields1=f1,f2,f3,f4,f5,f6"
    "&fields2=f51,f52,f53,f54,f55,f56"
)
DATE = datetime.date(2026, 12, 14)  # a Monday


class FakeTime:
    def __init__(self):
        self.t = 1000.0

    def __call__(self):
        return self.t


def new_market(seed=7, minute="10:00", calm=False):
    clock = mk.Clock(start_minute=mk.parse_hhmm(minute), speed=0)
    return mk.Market(seed=seed, start_date=DATE, calm=calm, clock=clock)


def minute_volumes(rows):
    """Per-minute volumes from running totals."""
    return [rows[0][2]] + [rows[i][2] - rows[i - 1][2] for i in range(1, len(rows))]


class OverTheWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.sim = server.Simulator(new_market(minute="10:00"), cls.tmp.name)
        cls.sim.start()
        cls.ctx = ssl.create_default_context(cafile=cls.sim.env["VORNITEL_CA_BUNDLE"])

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        cls.tmp.cleanup()

    def tearDown(self):
        self.sim.faults.clear()
        self.sim.market.clock.set(minute=mk.parse_hhmm("10:00"), day=0)

    def get(self, host_key, path, query="", headers=None):
        """(status, body bytes) of a GET to the endpoint host the app would use."""
        host = self.sim.env[host_key]
        scheme = (
            "http" if host_key in ("VORNITEL_EM_LIST_HOST", "VORNITEL_EM_KLINE_HOST") else "https"
        )
        req = urllib.request.Request(
            "%s://%s%s?%s" % (scheme, host, path, query), headers=headers or {}
        )
        try:
            with urllib.request.urlopen(
                req, context=self.ctx if scheme == "https" else None, timeout=10
            ) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def get_json(self, host_key, path, query=""):
        status, body = self.get(host_key, path, query)
        self.assertEqual(status, 200)
        return json.loads(body)

    def admin(self, method, path, obj=None):
        conn = http.client.HTTPConnection(*self.sim.http.server_address, timeout=10)
        body = json.dumps(obj).encode() if obj is not None else None
        conn.request(
            method, "/admin/" + path, body=body, headers={"Content-Type": "application/json"}
        )
        r = conn.getresponse()
        out = (r.status, json.loads(r.read()))
        conn.close()
        return out

    # ---- layouts ----

    def test_suggestion_lists_a_shares_and_other_markets(self):
        doc = self.get_json(
            "VORNITEL_EM_SEARCH_HOST",
            "/api/suggest/get",
            "input=%E5%B9%B3%E5%AE%89&type=14&token=T&count=20",
        )
        rows = doc["QuotationCodeTable"]["Data"]
        ids = [r["QuoteID"] for r in rows]
        self.assertIn("0.000001", ids)
        self.assertIn("1.601318", ids)
        self.assertTrue(any(not i.startswith(("0.", "1.")) for i in ids), ids)
        for r in rows:
            self.assertIn("平安", r["Name"])
            self.assertTrue(r["Code"] and isinstance(r["Code"], str))
        few = self.get_json(
            "VORNITEL_EM_SEARCH_HOST",
            "/api/suggest/get",
            "input=%E5%B9%B3%E5%AE%89&type=14&token=T&count=2",
        )
        self.assertEqual(len(few["QuotationCodeTable"]["Data"]), 2)
        none = self.get_json(
            "VORNITEL_EM_SEARCH_HOST", "/api/suggest/get", "input=zzzz&type=14&token=T&count=5"
        )
        self.assertIsNone(none["QuotationCodeTable"]["Data"])

    def test_list_honours_page_size_and_orders_by_turnover(self):
        for pz in (5, 50):
            doc = self.get_json(
                "VORNITEL_EM_LIST_HOST", "/api/qt/clist/get", LIST_QUERY.format(pz=pz)
            )
            diff = doc["data"]["diff"]
            self.assertEqual(len(diff), pz)
            self.assertEqual(set(diff[0]), {"f12", "f14", "f2", "f3", "f6", "f8"})
            amounts = [r["f6"] for r in diff]
            self.assertEqual(amounts, sorted(amounts, reverse=True))
            self.assertGreater(doc["data"]["total"], 300)

    def test_list_marks_suspended_numbers_with_a_dash_and_leaves_out_beijing(self):
        diff = self.get_json(
            "VORNITEL_EM_LIST_HOST", "/api/qt/clist/get", LIST_QUERY.format(pz=500)
        )["data"]["diff"]
        dashed = [r for r in diff if r["f2"] == "-"]
        self.assertEqual({r["f12"] for r in dashed}, self.sim.market.suspended)
        self.assertTrue(all(r["f6"] == "-" and r["f3"] == "-" for r in dashed))
        self.assertEqual(diff[-len(dashed) :], dashed, "rows without turnover come last")
        self.assertFalse([r for r in diff if r["f12"].startswith(("92", "8", "4"))])

    def test_em_klines_honour_lmt_and_carry_more_than_six_values(self):
        doc = self.get_json(
            "VORNITEL_EM_KLINE_HOST",
            "/api/qt/stock/kline/get",
            KLINE_QUERY.format(secid="1.600519", lmt=260),
        )
        lines = doc["data"]["klines"]
        self.assertEqual(len(lines), 260)
        dates = [ln.split(",")[0] for ln in lines]
        self.assertEqual(dates, sorted(dates))
        self.assertLess(dates[-1], DATE.isoformat(), "today's bar appears only after the close")
        for ln in lines:
            parts = ln.split(",")
            self.assertGreater(len(parts), 6)
            o, c, h, lo = map(float, parts[1:5])
            self.assertGreaterEqual(h, max(o, c))
            self.assertLessEqual(lo, min(o, c))
            self.assertGreater(int(parts[5]), 0)

    def test_em_klines_need_the_right_market_number(self):
        cases = [
            ("0.600519", False),
            ("1.600519", True),
            ("1.000001", False),
            ("0.000001", True),
            ("0.920185", True),
            ("0.835185", True),
            ("1.920185", False),
            ("0.999999", False),
        ]
        for secid, found in cases:
            with self.subTest(secid=secid):
                doc = self.get_json(
                    "VORNITEL_EM_KLINE_HOST",
                    "/api/qt/stock/kline/get",
                    KLINE_QUERY.format(secid=secid, lmt=5),
                )
                self.assertEqual(doc["data"] is not None, found)

    def test_tencent_klines_are_string_arrays_matching_eastmoney(self):
        doc = self.get_json(
            "VORNITEL_TX_KLINE_HOST", "/appstock/app/fqkline/get", "param=sz000001,day,,,120,qfq"
        )
        rows = doc["data"]["sz000001"]["qfqday"]
        self.assertEqual(len(rows), 120)
        for row in rows:
            self.assertEqual(len(row), 6)
            self.assertTrue(all(isinstance(x, str) for x in row))
        em = self.get_json(
            "VORNITEL_EM_KLINE_HOST",
            "/api/qt/stock/kline/get",
            KLINE_QUERY.format(secid="0.000001", lmt=120),
        )["data"]["klines"]
        for row, line in zip(rows, em):
            parts = line.split(",")
            self.assertEqual(row[0], parts[0])
            self.assertEqual([float(x) for x in row[1:]], [float(x) for x in parts[1:6]])
        for param in ("sh000001,day,,,5,qfq", "sz600519,day,,,5,qfq", "bj920185,day,,,5,qfq"):
            with self.subTest(param=param):
                doc = self.get_json(
                    "VORNITEL_TX_KLINE_HOST", "/appstock/app/fqkline/get", "param=" + param
                )
                found = param.startswith("bj")
                self.assertEqual(bool(doc["data"]), found)

    def test_minute_answer_carries_running_totals_and_the_date(self):
        doc = self.get_json(
            "VORNITEL_TX_MINUTE_HOST", "/appstock/app/minute/query", "code=sh600519"
        )
        day = doc["data"]["sh600519"]["data"]
        self.assertEqual(day["date"], "20261214")
        rows = [ln.split() for ln in day["data"]]
        self.assertEqual(rows[0][0], "0930")
        self.assertEqual(rows[-1][0], "1000")  # the clock stands at 10:00
        self.assertEqual(len(rows), 31)
        vols = [int(r[2]) for r in rows]
        amts = [float(r[3]) for r in rows]
        self.assertEqual(vols, sorted(vols))
        self.assertEqual(amts, sorted(amts))
        self.assertTrue(all(b > a for a, b in zip(vols, vols[1:])))
        wrong = self.get_json(
            "VORNITEL_TX_MINUTE_HOST", "/appstock/app/minute/query", "code=sz600519"
        )
        self.assertEqual(wrong["data"], {})

    def test_clock_through_the_lunch_break_and_the_close(self):
        cases = [
            ("09:29", 0, None),
            ("09:30", 1, "0930"),
            ("11:30", 121, "1130"),
            ("12:15", 121, "1130"),
            ("13:00", 121, "1130"),
            ("13:01", 122, "1301"),
            ("15:00", 241, "1500"),
            ("15:05", 241, "1500"),
        ]
        for t, n, last in cases:
            with self.subTest(time=t):
                status, state = self.admin("POST", "clock", {"time": t})
                self.assertEqual(status, 200)
                self.assertEqual(state["time"], t)
                doc = self.get_json(
                    "VORNITEL_TX_MINUTE_HOST", "/appstock/app/minute/query", "code=sz000001"
                )
                lines = doc["data"]["sz000001"]["data"]["data"]
                self.assertEqual(len(lines), n)
                if last:
                    self.assertEqual(lines[-1].split()[0], last)

    def test_closed_day_becomes_a_daily_bar(self):
        def newest():
            return self.get_json(
                "VORNITEL_EM_KLINE_HOST",
                "/api/qt/stock/kline/get",
                KLINE_QUERY.format(secid="0.000001", lmt=1),
            )["data"]["klines"][0]

        self.admin("POST", "clock", {"time": "14:59"})
        self.assertEqual(newest().split(",")[0], "2026-12-11")
        self.admin("POST", "clock", {"time": "15:00"})
        bar = newest().split(",")
        self.assertEqual(bar[0], "2026-12-14")
        rows = self.sim.market.session("000001", 0)["rows"]
        self.assertEqual(float(bar[2]), rows[-1][1])
        self.assertEqual(int(bar[5]), rows[-1][2])

    def test_https_needs_the_simulator_ca(self):
        host, port = self.sim.env["VORNITEL_TX_MINUTE_HOST"].split(":")
        with self.assertRaises(ssl.SSLError):
            conn = http.client.HTTPSConnection(
                host, int(port), timeout=10, context=ssl.create_default_context()
            )
            conn.request("GET", "/appstock/app/minute/query?code=sh600519")
        status, _ = self.get(
            "VORNITEL_TX_MINUTE_HOST", "/appstock/app/minute/query", "code=sh600519"
        )
        self.assertEqual(status, 200)

    def test_request_log_keeps_query_and_headers(self):
        self.admin("DELETE", "requests")
        self.get(
            "VORNITEL_EM_LIST_HOST",
            "/api/qt/clist/get",
            LIST_QUERY.format(pz=3),
            headers={"Referer": "https://quote.eastmoney.com/", "User-Agent": "UA"},
        )
        _, doc = self.admin("GET", "requests")
        (req,) = doc["requests"]
        self.assertEqual(req["endpoint"], "list")
        self.assertIn("fs=m:0+t:6,m:0+t:80", req["query"])
        self.assertEqual(req["referer"], "https://quote.eastmoney.com/")
        self.assertEqual(req["user_agent"], "UA")

    # ---- faults ----

    def test_faults_change_the_answer(self):
        q = "code=sh600519"
        cases = [
            ("minute=status:500", 500, True),
            ("minute=html", 200, False),
            ("minute=html:502", 502, False),
            ("*=nodata", 200, True),
            ("minute=slow:0.05", 200, True),
            ("minute=delay:0.01", 200, True),
        ]
        for fault_text, status, is_json in cases:
            with self.subTest(fault_text=fault_text):
                self.sim.faults.clear()
                self.sim.faults.add(server.Faults.parse(fault_text))
                got, body = self.get("VORNITEL_TX_MINUTE_HOST", "/appstock/app/minute/query", q)
                self.assertEqual(got, status)
                try:
                    doc = json.loads(body)
                except ValueError:
                    doc = None
                self.assertEqual(doc is not None, is_json)
                if fault_text.endswith("nodata"):
                    self.assertNotIn("data", doc)
                elif is_json:
                    self.assertIn("sh600519", doc["data"])

    def test_fault_for_one_code_and_a_number_of_times(self):
        self.sim.faults.add(server.Faults.parse("minute@000001=html*2"))
        results = []
        for code in ("sz000001", "sh600519", "sz000001", "sz000001"):
            status, body = self.get(
                "VORNITEL_TX_MINUTE_HOST", "/appstock/app/minute/query", "code=" + code
            )
            results.append(body.startswith(b"{"))
        self.assertEqual(results, [False, True, False, True])
        self.assertEqual(self.sim.faults.list(), [])

    def test_close_fault_drops_the_connection(self):
        status, doc = self.admin("POST", "faults", {"endpoint": "list", "kind": "close"})
        self.assertEqual(status, 200)
        with self.assertRaises(
            (http.client.RemoteDisconnected, urllib.error.URLError, ConnectionError)
        ):
            self.get("VORNITEL_EM_LIST_HOST", "/api/qt/clist/get", LIST_QUERY.format(pz=3))

    def test_bad_fault_specs_are_refused(self):
        for fault_text in ("minute", "nowhere=html", "minute=explode", "minute=delay"):
            with self.subTest(fault_text=fault_text):
                with self.assertRaises(ValueError):
                    server.Faults.parse(fault_text)
        status, _ = self.admin("POST", "faults", {"endpoint": "minute", "kind": "explode"})
        self.assertEqual(status, 400)


class Determinism(unittest.TestCase):
    QUERIES = [
        (
            answers.market_list,
            {
                "pn": "1",
                "pz": "50",
                "po": "1",
                "np": "1",
                "fid": "f6",
                "fs": "m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23",
                "fields": "f12,f14,f2,f3,f6,f8",
            },
        ),
        (answers.em_kline, {"secid": "0.300750", "klt": "101", "lmt": "260"}),
        (answers.tx_fqkline, {"param": "sh688981,day,,,120,qfq"}),
        (answers.tx_minute, {"code": "sz002594"}),
        (answers.suggest, {"input": "银行", "count": "10"}),
    ]

    def answers_of(self, seed, order):
        m = new_market(seed=seed, minute="11:00")
        return [
            json.dumps(self.QUERIES[i][0](m, self.QUERIES[i][1]), sort_keys=True) for i in order
        ]

    def test_same_seed_same_answers_in_any_request_order(self):
        forward = self.answers_of(7, [0, 1, 2, 3, 4])
        backward = list(reversed(self.answers_of(7, [4, 3, 2, 1, 0])))
        self.assertEqual(forward, backward)

    def test_another_seed_another_market(self):
        a, b = self.answers_of(7, [0, 1, 3]), self.answers_of(8, [0, 1, 3])
        for x, y in zip(a, b):
            self.assertNotEqual(x, y)

    def test_the_second_day_opens_from_the_first_days_close(self):
        m = new_market(minute="15:00")
        day0 = m.session("600519", 0)
        day1 = m.session("600519", 1)
        self.assertEqual(day1["prev_close"], day0["close"])
        self.assertEqual(day1["date"], datetime.date(2026, 12, 15))
        self.assertNotEqual([r[1] for r in day0["rows"]], [r[1] for r in day1["rows"]])


class ClockTest(unittest.TestCase):
    def test_speed_lunch_and_loop_to_the_next_day(self):
        ft = FakeTime()
        clock = mk.Clock(
            start_minute=mk.parse_hhmm("14:50"), speed=2, loop=True, close_pause=10, monotonic=ft
        )
        ft.t += 5  # ten simulated minutes
        self.assertEqual(clock.now(), (0, mk.parse_hhmm("15:00")))
        ft.t += 4.5
        self.assertEqual(clock.now(), (0, mk.parse_hhmm("15:09")))
        ft.t += 1  # 15:11 is past the pause: the next day opened a minute ago
        self.assertEqual(clock.now(), (1, mk.parse_hhmm("09:31")))
        clock.set(speed=0)
        ft.t += 100
        self.assertEqual(clock.now(), (1, mk.parse_hhmm("09:31")))

    def test_lunch_break_passes_faster(self):
        ft = FakeTime()
        clock = mk.Clock(
            start_minute=mk.parse_hhmm("11:20"), speed=1, lunch_speedup=6, monotonic=ft
        )
        ft.t += 10  # to 11:30 at the normal rate
        self.assertEqual(clock.now(), (0, mk.parse_hhmm("11:30")))
        ft.t += 15  # 90 simulated minutes at six times the rate
        self.assertEqual(clock.now(), (0, mk.parse_hhmm("13:00")))
        ft.t += 5
        self.assertEqual(clock.now(), (0, mk.parse_hhmm("13:05")))

    def test_without_loop_the_clock_stays_after_the_close(self):
        ft = FakeTime()
        clock = mk.Clock(start_minute=mk.parse_hhmm("14:00"), speed=10, loop=False, monotonic=ft)
        ft.t += 60
        day, minute = clock.now()
        self.assertEqual(day, 0)
        self.assertEqual(mk.bars_available(minute), len(mk.SESSION))


class MarketShape(unittest.TestCase):
    def test_calm_market_moves_only_where_an_event_is_scripted(self):
        m = new_market(calm=True)
        m.add_event("000001", mk.parse_hhmm("10:05"), "spike")
        spike_at = mk.SESSION.index(mk.parse_hhmm("10:05"))
        for st in m.stocks:
            rows = m.session(st.code, 0)["rows"]
            if not rows:
                self.assertIn(st.code, m.suspended)
                continue
            vols = minute_volumes(rows)
            prices = [r[1] for r in rows]
            for n in range(10, len(rows) + 1, 7):
                ratio = max(vols[:n]) / (sum(vols[:n]) / n)
                drop = (max(prices[:n]) - prices[n - 1]) / max(prices[:n]) * 100
                if st.code == "000001" and n > spike_at:
                    self.assertGreaterEqual(ratio, 5, n)
                else:
                    self.assertLess(ratio, 3, (st.code, n))
                    self.assertLess(drop, 3, (st.code, n))

    def test_events_leave_their_marks(self):
        m = new_market(calm=True)
        at = mk.parse_hhmm("10:30")
        i = mk.SESSION.index(at)
        for code, kind in [
            ("600036", "rise"),
            ("600030", "drop"),
            ("601166", "selloff"),
            ("600519", "turnover"),
        ]:
            m.add_event(code, at, kind)
        p = {
            c: [r[1] for r in m.session(c, 0)["rows"]]
            for c in ("600036", "600030", "601166", "600519")
        }
        self.assertGreater(p["600036"][i + 3] / p["600036"][i - 1], 1.02)
        self.assertLess(p["600030"][i + 3] / p["600030"][i - 1], 0.98)
        sell = p["601166"][: i + 11]
        self.assertGreater((max(sell) - sell[-1]) / max(sell), 0.03)
        vols = minute_volumes(m.session("600519", 0)["rows"])
        self.assertGreater(sum(vols[i : i + 30]) / 30, 3 * sum(vols[i - 30 : i]) / 30)

    def test_build_up_stocks_end_in_the_pre_volume_set_up(self):
        m = new_market()
        builders = [s for s in m.stocks if s.builds_up]
        self.assertGreater(len(builders), 50)
        for st in builders:
            v = [b["volume"] for b in m.history(st.code)]
            mean = [sum(v[k - 19 : k + 1]) / 20 for k in range(len(v))]
            i = len(v) - 1
            quiet = sum(1 for k in range(i - 10, i) if v[k] < 0.9 * mean[k])
            with self.subTest(code=st.code):
                self.assertTrue(v[i] > v[i - 1] > v[i - 2])
                self.assertTrue(0.95 <= v[i] / mean[i] <= 1.75, v[i] / mean[i])
                self.assertGreaterEqual(quiet, 7)

    def test_history_has_surges_after_quiet_stretches(self):
        m = new_market()
        surges = 0
        for st in m.stocks[:60]:
            v = [b["volume"] for b in m.history(st.code)]
            for k in range(20, len(v)):
                if v[k] > 2 * sum(v[k - 20 : k]) / 20:
                    surges += 1
        self.assertGreater(surges, 60)


def volume_ratios(rows):
    """Each minute's volume in multiples of the day's average minute."""
    vols = minute_volumes(rows)
    mean = sum(vols) / len(vols)
    return [v / mean for v in vols]


class RealisticDay(unittest.TestCase):
    """The default day against the shape measured on real A-share answers."""

    @classmethod
    def setUpClass(cls):
        clock = mk.Clock(start_minute=mk.parse_hhmm("15:00"), speed=0)
        cls.market = mk.Market(seed=11, start_date=DATE, random_events=False, clock=clock)
        cls.days = {
            st.code: [cls.market.session(st.code, d) for d in range(4)]
            for st in cls.market.stocks
            if st.code not in cls.market.suspended
        }

    def test_opening_minutes_and_last_half_hour_against_the_day_average(self):
        first_day = [volume_ratios(days[0]["rows"]) for days in self.days.values()]
        for r in first_day:
            self.assertTrue(3.95 <= r[0] <= 5.55, r[0])  # the opening auction
            self.assertTrue(1.2 <= sum(r[211:]) / 30 <= 1.8, sum(r[211:]) / 30)  # 14:31-15:00
        median = lambda i: statistics.median(r[i] for r in first_day)  # noqa: E731
        cases = [
            ("09:31", 1, 2.6, 3.4),
            ("09:35", 5, 1.9, 2.6),
            ("09:45", 15, 1.0, 1.4),
            ("10:30", 60, 0.6, 1.0),
            ("13:30", 150, 0.6, 1.0),
        ]
        for label, i, low, high in cases:
            with self.subTest(minute=label):
                self.assertEqual(mk.minute_text(mk.SESSION[i]), label.replace(":", ""))
                self.assertTrue(low <= median(i) <= high, median(i))
        last = statistics.median(sum(r[211:]) / 30 for r in first_day)
        self.assertTrue(1.35 <= last <= 1.65, last)
        first_half_hour = statistics.median(sum(r[:30]) / len(r) for r in first_day)
        self.assertTrue(0.15 <= first_half_hour <= 0.25, first_half_hour)

    def test_single_minutes_scatter_by_about_thirty_percent(self):
        logs = []
        for days in self.days.values():
            r = volume_ratios(days[1]["rows"])
            logs += [math.log(r[i] / mk.VOLUME_SHAPE[i]) for i in range(1, len(r))]
        self.assertTrue(0.25 <= statistics.pstdev(logs) <= 0.35, statistics.pstdev(logs))

    def test_prices_walk_with_about_two_percent_a_day(self):
        daily = [
            math.log(s["close"] / s["prev_close"]) for days in self.days.values() for s in days
        ]
        self.assertTrue(0.016 <= statistics.pstdev(daily) <= 0.026, statistics.pstdev(daily))
        for code, days in self.days.items():
            for d in range(1, len(days)):
                self.assertEqual(days[d]["prev_close"], days[d - 1]["close"], code)

    def test_the_same_seed_gives_the_same_day(self):
        again = mk.Market(seed=11, start_date=DATE, random_events=False, clock=mk.Clock(speed=0))
        other = mk.Market(seed=12, start_date=DATE, random_events=False, clock=mk.Clock(speed=0))
        for code in ("600519", "000001", "300750"):
            self.assertEqual(again.session(code, 2)["rows"], self.days[code][2]["rows"])
            self.assertNotEqual(other.session(code, 2)["rows"], self.days[code][2]["rows"])


class MeasuredEvents(unittest.TestCase):
    def test_surge_jump_and_dive_on_their_day_only(self):
        m = mk.Market(seed=7, start_date=DATE, random_events=False, clock=mk.Clock(speed=0))
        at = mk.parse_hhmm("10:30")
        i = mk.SESSION.index(at)
        m.add_event("600036", at, "surge", 1)
        m.add_event("600030", at, "jump", 1)
        m.add_event("601166", at, "dive", 1)
        for day in (0, 1, 2):
            with self.subTest(day=day):
                surge = volume_ratios(m.session("600036", day)["rows"])[i : i + 3]
                jump, dive = (
                    m.session(c, day)["rows"][i + 4][1] / m.session(c, day)["rows"][i - 1][1]
                    for c in ("600030", "601166")
                )
                if day == 1:
                    # Six times the average minute before the surge, a little less after it.
                    self.assertTrue(all(5.3 <= r <= 6.0 for r in surge), surge)
                    self.assertTrue(1.018 <= jump <= 1.032, jump)
                    self.assertTrue(0.968 <= dive <= 0.982, dive)
                else:
                    self.assertLess(max(surge), 3)
                    self.assertTrue(0.985 <= jump <= 1.015, jump)
                    self.assertTrue(0.985 <= dive <= 1.015, dive)

    def test_event_texts(self):
        cases = [
            ("000001,10:05,surge", ("000001", 605, "surge", None)),
            ("000001, 13:10 ,dive,2", ("000001", 790, "dive", 2)),
            ("000001,10:05,surge,-1", None),
            ("000001,10:05,surge,x", None),
            ("000001,10:05,explode", None),
            ("000001,10:05,surge,1,2", None),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                if want is None:
                    with self.assertRaises(Exception):
                        server.parse_event(text)
                else:
                    self.assertEqual(server.parse_event(text), want)


class Holiday(unittest.TestCase):
    def test_weekday_before(self):
        cases = [
            ("2026-12-14", "2026-12-11"),
            ("2026-12-16", "2026-12-15"),
            ("2026-12-13", "2026-12-11"),
            ("2027-01-01", "2026-12-31"),
        ]
        for day, want in cases:
            with self.subTest(day=day):
                got = mk.weekday_before(datetime.date.fromisoformat(day))
                self.assertEqual(got.isoformat(), want)

    def test_holiday_serves_the_day_before_finished(self):
        with tempfile.TemporaryDirectory() as state:
            proc = subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "tools.market_sim",
                    "--holiday",
                    "--date",
                    "2026-12-14",
                    "--speed",
                    "600",
                    "--state-dir",
                    state,
                ],
                cwd=ROOT,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                text=True,
            )
            try:
                ready = json.loads(proc.stdout.readline())
                self.assertEqual(ready["date"], "2026-12-11")
                ctx = ssl.create_default_context(cafile=ready["VORNITEL_CA_BUNDLE"])
                url = "https://%s/appstock/app/minute/query?code=sz000001" % (
                    ready["VORNITEL_TX_MINUTE_HOST"]
                )
                for _ in range(2):  # at 600 simulated minutes a second, a loop would show
                    with urllib.request.urlopen(url, context=ctx, timeout=10) as r:
                        day = json.loads(r.read())["data"]["sz000001"]["data"]
                    self.assertEqual(day["date"], "20261211")
                    self.assertEqual(len(day["data"]), len(mk.SESSION))
                    time.sleep(1)
            finally:
                proc.terminate()
                proc.wait(timeout=10)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
