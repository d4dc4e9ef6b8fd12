"""The simulator's whole market: about 5,400 rows on every board, pages of at most 100 rows
in the service's order, running totals that agree with the minute bars, the clock in f124 and
seeded events spread over the market.

  python3 -m unittest tests.sim.test_whole_market -v   (from the repository root)
"""

import datetime
import unittest

from tools.market_sim import answers
from tools.market_sim import market as mk
from tools.market_sim import whole_market as wm

DATE = datetime.date(2026, 12, 14)  # a Monday
CHINA = datetime.timezone(datetime.timedelta(hours=8))
FS_ALL = "m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23,m:0+t:81+s:2048"
FIELDS = "f2,f3,f5,f6,f10,f11,f12,f13,f14,f15,f16,f17,f18,f22,f124"


def page(market, pn, pz=100, fid="f12", po=0, fs=FS_ALL):
    return answers.market_list(
        market,
        {
            "pn": str(pn),
            "pz": str(pz),
            "po": str(po),
            "np": "1",
            "fid": fid,
            "fs": fs,
            "fields": FIELDS,
        },
    )


class WholeMarket(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clock = mk.Clock(start_minute=mk.parse_hhmm("10:30"), speed=0)
        cls.market = wm.WholeMarket(seed=7, start_date=DATE, clock=cls.clock)
        cls.market.warm()

    def tearDown(self):
        self.clock.set(minute=mk.parse_hhmm("10:30"), day=0)

    def all_rows(self, **kw):
        rows, pn = [], 1
        while True:
            doc = page(self.market, pn, **kw)
            if doc["data"] is None:
                return rows, None
            self.assertLessEqual(len(doc["data"]["diff"]), 100)
            rows += doc["data"]["diff"]
            total = doc["data"]["total"]
            if len(rows) >= total:
                return rows, total
            pn += 1

    def test_every_board_in_pages_of_at_most_100_each_stock_once(self):
        rows, total = self.all_rows()
        self.assertGreaterEqual(total, 5300)
        self.assertLessEqual(total, 5500)
        codes = [r["f12"] for r in rows]
        self.assertEqual(len(codes), len(set(codes)))
        self.assertEqual(codes, sorted(codes))  # fid=f12, po=0: by code
        for prefix in ("60", "688", "00", "30", "8", "92"):
            self.assertTrue(any(c.startswith(prefix) for c in codes), prefix)
        self.assertEqual(page(self.market, 1, pz=500)["data"]["diff"].__len__(), 100)
        # Without the Beijing filter no Beijing row comes.
        shsz, _ = self.all_rows(fs="m:0+t:6,m:0+t:80,m:1+t:2,m:1+t:23")
        self.assertFalse([r for r in shsz if r["f12"].startswith(("8", "92", "4"))])
        self.assertTrue(any(r["f14"].startswith(("ST", "*ST")) for r in rows))

    def test_default_order_is_by_amount_with_suspended_rows_last(self):
        rows, _ = self.all_rows(fid="f6", po=1)
        amounts = [r["f6"] for r in rows if r["f6"] != "-"]
        self.assertEqual(amounts, sorted(amounts, reverse=True))
        dashed = [r["f12"] for r in rows if r["f2"] == "-"]
        self.assertEqual(set(dashed), self.market.suspended)
        self.assertEqual([r["f12"] for r in rows[-len(dashed) :]], dashed)

    def test_running_totals_agree_with_the_minute_bars_and_f124_is_the_clock(self):
        for minute in ("09:45", "10:30", "11:30", "13:05", "15:00"):
            self.clock.set(minute=mk.parse_hhmm(minute), day=0)
            rows = {r["f12"]: r for r in self.all_rows()[0]}
            shown = min(mk.parse_hhmm(minute), mk.CLOSE_MIN)
            when = datetime.datetime(2026, 12, 14, shown // 60, shown % 60, tzinfo=CHINA)
            for code in ("600519", "000001", rows and sorted(rows)[17], sorted(rows)[-3]):
                _, bars = self.market.minute_rows(code)
                r = rows[code]
                self.assertEqual(r["f5"], bars[-1][2], (minute, code))
                self.assertAlmostEqual(r["f6"], bars[-1][3], places=1)
                self.assertEqual(r["f2"], bars[-1][1])
                self.assertEqual(r["f15"], max(b[1] for b in bars))
                self.assertEqual(r["f124"], int(when.timestamp()), (minute, code))
                five = bars[max(0, len(bars) - 6)][1]
                self.assertAlmostEqual(r["f11"], round((bars[-1][1] / five - 1) * 100, 2))
        # The lunch break keeps the 11:30 snapshot.
        self.clock.set(minute=mk.parse_hhmm("12:10"), day=0)
        lunch = page(self.market, 1)["data"]["diff"][0]["f124"]
        self.clock.set(minute=mk.parse_hhmm("11:30"), day=0)
        self.assertEqual(page(self.market, 1)["data"]["diff"][0]["f124"], lunch)

    def test_seeded_events_are_spread_over_the_market(self):
        generated = [s for s in self.market.stocks if getattr(s, "generated", False)]
        with_events = [s for s in generated if self.market.events_of(s, 0)]
        self.assertGreater(len(with_events), 100)
        boards = {s.code[:2] for s in with_events}
        self.assertTrue({"60", "00", "30", "68"} <= boards, boards)

    def test_a_scripted_event_on_a_generated_stock_shows_in_the_list(self):
        code = sorted(s.code for s in self.market.stocks if getattr(s, "generated", False))[40]
        self.clock.set(minute=mk.parse_hhmm("10:20"), day=1)
        before = {r["f12"]: r for r in self.all_rows()[0]}[code]
        self.market.add_event(code, mk.parse_hhmm("10:21"), "surge", day=1)
        self.clock.set(minute=mk.parse_hhmm("10:22"), day=1)
        after = {r["f12"]: r for r in self.all_rows()[0]}[code]
        _, bars = self.market.minute_rows(code)
        minute_volume = after["f5"] - before["f5"]
        average = bars[-1][2] / len(bars)
        self.assertGreater(minute_volume, 4 * average)


if __name__ == "__main__":
    unittest.main()
