#!/usr/bin/env python3
"""The native half (vornitel-cli) against the simulated market: the four commands over the
providers' real answer layouts, HTTPS with the simulator's CA, the fallbacks between providers
and the failures a provider can cause.

    test_cli.py VORNITEL_CLI
"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from standins import Market  # noqa: E402

CLI = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(
    HERE, "..", "..", "build", "vornitel-cli")
USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"


class NativeHalf(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.market = Market("--seed", "7", "--date", "2026-12-14", "--start", "10:00",
                            "--speed", "0", "--calm", "--event", "000001,10:05,spike")
        cls.env = dict(os.environ, **cls.market.env)

    @classmethod
    def tearDownClass(cls):
        cls.market.stop()

    def setUp(self):
        self.market.clear_faults()
        self.market.set_clock("10:00")
        self.market.admin("DELETE", "requests")

    def cli(self, command, args):
        """(ok, parsed result or error text) of one command run."""
        p = subprocess.run([CLI, command, json.dumps(args, ensure_ascii=False)], env=self.env,
                           capture_output=True, text=True, timeout=120)
        if p.returncode == 0:
            return True, json.loads(p.stdout)
        return False, p.stderr.strip()

    def test_search_uses_the_suggestion_and_keeps_a_shares_only(self):
        ok, items = self.cli("search_stocks", {"keyword": "平安"})
        self.assertTrue(ok, items)
        codes = [i["code"] for i in items]
        self.assertIn("000001", codes)
        self.assertIn("601318", codes)
        self.assertNotIn("02318", codes)  # the Hong Kong line of the same company
        self.assertTrue(all(i["price"] == 0 for i in items))
        (req,) = self.market.requests("search")
        self.assertEqual(req["user_agent"], USER_AGENT)
        self.assertTrue(req["referer"].startswith("https://") and req["referer"].endswith("/"))

    def test_search_falls_back_to_the_market_list(self):
        self.market.fault(endpoint="search", kind="html")
        ok, items = self.cli("search_stocks", {"keyword": "平安", "limit": 5})
        self.assertTrue(ok, items)
        by_code = {i["code"]: i for i in items}
        self.assertIn("000001", by_code)
        self.assertGreater(by_code["000001"]["price"], 0)  # list rows carry prices
        (req,) = self.market.requests("list")
        self.assertIn("pz=500&", req["query"])

    def test_search_reports_the_list_failure_when_both_fail(self):
        self.market.fault(endpoint="search", kind="close")
        self.market.fault(endpoint="list", kind="html")
        ok, text = self.cli("search_stocks", {"keyword": "平安"})
        self.assertFalse(ok)
        self.assertTrue(text.startswith("解析市场列表JSON失败: "), text)

    def test_auto_pick_finds_candidates_in_the_most_traded_stocks(self):
        ok, items = self.cli("auto_pick", {})
        self.assertTrue(ok, items)
        self.assertEqual(len(items), 8)
        scores = [i["score"] for i in items]
        self.assertEqual(scores, sorted(scores, reverse=True))
        self.assertTrue(all(s >= 20 for s in scores), scores)
        self.assertTrue(all(i["latest_date"] == "2026-12-11" for i in items))
        self.assertEqual(len(self.market.requests("list")), 1)
        self.assertEqual(len(self.market.requests("kline")), 50)

    def test_daily_bars_come_from_tencent_when_eastmoney_fails(self):
        self.market.fault(endpoint="kline", kind="close")
        ok, result = self.cli("analyze_stock", {"code": "600519"})
        self.assertTrue(ok, result)
        self.assertEqual(result["stock"]["code"], "600519")
        self.assertGreater(result["summary"]["total_signals"], 0)
        (req,) = self.market.requests("fqkline")
        self.assertEqual(req["query"], "param=sh600519,day,,,260,qfq")

    def test_beijing_codes_reach_their_market(self):
        ok, result = self.cli("analyze_stock", {"code": "920185"})
        self.assertTrue(ok, result)
        self.assertIn("secid=0.920185&", self.market.requests("kline")[0]["query"])

    def test_detect_track_sees_the_scripted_surge(self):
        calls = [
            {"id": 1, "cmd": "detect_track", "args": {"code": "000001", "name": "平安银行"}},
            {"id": 2, "cmd": "detect_track", "args": {"code": "000001", "name": "平安银行"}},
            {"id": 3, "cmd": "detect_track", "args": {"code": "600519"}},
        ]
        p = subprocess.Popen([CLI, "serve"], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        try:
            answers = []
            for call in calls:
                if call["id"] == 2:
                    self.market.set_clock("10:06")
                p.stdin.write(json.dumps(call, ensure_ascii=False) + "\n")
                p.stdin.flush()
                answers.append(json.loads(p.stdout.readline()))
        finally:
            p.stdin.close()
            p.wait(timeout=30)
            p.stdout.close()
        first, surge, other = (a["ok"]["latest"] for a in answers)
        self.assertEqual(first["reasons"], ["首次记录 10:00，等待下次对比"])
        self.assertTrue(surge["triggered"])
        self.assertEqual((surge["level"], surge["level_label"]), ("L3", "爆量"))
        # The reason names the surge's own minute, not the minute of the scan.
        self.assertTrue(surge["reasons"][0].startswith("爆量：10:05 成交量是平时的"), surge)
        self.assertGreaterEqual(surge["vol_ratio"], 5)
        self.assertFalse(other["triggered"])

    def test_minute_failures_become_error_texts(self):
        cases = [("html", "解析腾讯分时失败: "), ("close", "请求腾讯分时失败: ")]
        for kind, prefix in cases:
            with self.subTest(kind=kind):
                self.market.clear_faults()
                self.market.fault(endpoint="minute", kind=kind)
                ok, text = self.cli("detect_track", {"code": "000001"})
                self.assertFalse(ok)
                self.assertTrue(text.startswith(prefix), text)
        self.market.clear_faults()
        self.market.fault(endpoint="minute", kind="status", arg="500")
        ok, result = self.cli("detect_track", {"code": "000001"})
        self.assertTrue(ok, result)  # a JSON body is read whatever the status


if __name__ == "__main__":
    unittest.main()
