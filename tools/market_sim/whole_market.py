"""The whole A-share market: the named stocks plus generated ones on every board (Beijing
included), about 5,400 in all, served by the list endpoint 100 rows a page at most.

Generated stocks trade like the named ones (same sessions, seeded the same way) and get seeded
events of their own now and then, so the market's events are spread over all of it. Their
sessions are kept in compact arrays, and the list's rows are built once per published minute,
so a radar pass of 55 pages costs the simulator one snapshot, not 55.

Every row's running volume and amount (f5, f6) are the sums of the stock's minute bars
published so far, f124 is the simulated clock (the newest bar's minute, China time, as Unix
seconds), f11 the change over the last five bars and f22 over the last one.
"""

import array
import datetime
import itertools
import math
import random
import threading

from . import market as mk

TARGET_ROWS = 5400
PAGE_ROWS = 100  # the provider's cap since March 2025, whatever pz asks

# Share of the generated stocks per board and the code blocks they are drawn from.
BOARDS = (
    (0.31, ("600", "601", "603", "605")),  # Shanghai main board
    (0.11, ("688",)),  # STAR
    (0.28, ("000", "001", "002", "003")),  # Shenzhen main board
    (0.25, ("300", "301")),  # ChiNext
    (
        0.05,
        (
            "830",
            "831",
            "832",
            "833",
            "834",
            "835",
            "836",
            "837",
            "838",
            "839",
            "870",
            "871",
            "872",
            "873",
            "920",
        ),
    ),  # Beijing
)

_HEADS = "华中东新金盛宏远恒天海长国瑞鑫博科泰安德永隆兴嘉信宁汇凯通广"
_MIDS = "达源发利联创佳晨光维正鸿尚益诚润丰祥和宇航"
_TAILS = (
    "科技",
    "股份",
    "电子",
    "医药",
    "材料",
    "能源",
    "控股",
    "智能",
    "环境",
    "制造",
    "精工",
    "新材",
    "生物",
    "传媒",
    "电气",
    "装备",
    "食品",
    "化学",
)

# Turnover of a generated stock against a named one drawn alike.
GENERATED_SIZE = 0.4

# Probability that a generated stock has one seeded event on a day.
EVENT_RATE = 0.06

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def generated_stocks(seed, count, taken):
    """(code, name) of `count` generated stocks with codes not in `taken`, deterministic."""
    rng = random.Random("%s:whole-market" % seed)
    out = []
    used = set(taken)
    names = set()
    for share, prefixes in BOARDS:
        want = round(count * share) if share != BOARDS[-1][0] else count - len(out)
        made = 0
        while made < want:
            code = rng.choice(prefixes) + "%03d" % rng.randint(0, 999)
            if code in used or code.endswith("000"):
                continue
            name = rng.choice(_HEADS) + rng.choice(_MIDS) + rng.choice(_TAILS)
            if name in names:
                name = name[:2] + rng.choice(_MIDS) + name[2:]
            if rng.random() < 0.02:
                name = rng.choice(("ST", "*ST")) + name[:2] + name[-2:]
            used.add(code)
            names.add(name)
            out.append((code, name))
            made += 1
    return out


class _Compact:
    """One generated stock's session: prices, running volume and amount, running high/low."""

    __slots__ = ("date", "prev_close", "close", "events", "p", "v", "a", "hi", "lo")

    def rows(self):
        return [
            (mk.SESSION[i], round(self.p[i], 2), self.v[i], round(self.a[i], 2))
            for i in range(len(self.p))
        ]


class WholeMarket(mk.Market):
    def __init__(self, *args, total=TARGET_ROWS, **kwargs):
        super().__init__(*args, **kwargs)
        for code, name in generated_stocks(self.seed, total - len(self.stocks), self.by_code):
            st = mk.Stock(code, name, None, self.seed)
            st.generated = True
            # The named stocks are the market's famous large ones; the rest trade less.
            st.size *= GENERATED_SIZE
            st.float_shares = st.size / st.price / 0.02
            self.stocks.append(st)
            self.by_code[code] = st
        self._compact = {}
        self._snapshot = (None, None)  # ((day, bars), rows)
        self._building = threading.Lock()  # one snapshot built at a time; others wait for it

    # ---- sessions of generated stocks, kept compact ---------------------------------------

    def events_of(self, st, day):
        if not getattr(st, "generated", False):
            return super().events_of(st, day)
        out = [
            (mk.session_index(m), k)
            for c, m, k, d in self.scripted
            if c == st.code and d in (None, day)
        ]
        if self.random_events:
            rng = random.Random("%s:%s:events:%d" % (self.seed, st.code, day))
            if rng.random() < EVENT_RATE:
                kind = rng.choices(mk.RANDOM_EVENT_KINDS, weights=(35, 20, 20, 15, 10))[0]
                if kind == "turnover" and st.size < 2e9:
                    kind = "spike"
                out.append((rng.randint(12, 232), kind))
        return sorted(out)

    def _compact_of(self, st, day):
        key = (st.code, day)
        with self._lock:
            c = self._compact.get(key)
            if c is not None:
                return c
            s = self._lean_session(st, day)
            c = _Compact()
            c.date, c.prev_close, c.close = s["date"], s["prev_close"], s["close"]
            c.events = s.get("events", [])
            rows = s["rows"]
            c.p = array.array("f", (r[1] for r in rows))
            c.v = array.array("q", (r[2] for r in rows))
            c.a = array.array("d", (r[3] for r in rows))
            hi, lo = [], []
            for r in rows:
                hi.append(max(hi[-1], r[1]) if hi else r[1])
                lo.append(min(lo[-1], r[1]) if lo else r[1])
            c.hi, c.lo = array.array("f", hi), array.array("f", lo)
            self._compact[key] = c
            self._bars[key] = (s["close"], self._bar_of(s))
            stale = (st.code, day - 2)
            self._compact.pop(stale, None)
            return c

    def _lean_session(self, st, day):
        """The session model of the named stocks in fewer interpreter steps: thousands of these
        are drawn at the first list request of a day."""
        prev = self.prev_close(st, day)
        date = self.date_of(day)
        if st.code in self.suspended:
            return {"date": date, "rows": [], "close": prev, "prev_close": prev}
        rng = random.Random("%s:%s:day:%d" % (self.seed, st.code, day))
        g = rng.gauss
        n = len(mk.SESSION)
        base_lots = st.size / prev / 100 / n
        if self.calm:
            open_ = prev * math.exp(g(0, 0.004))
            lr = [0.0] + [g(0, 0.0002) for _ in range(n - 1)]
            vm = [
                min(1.9, max(0.75, (1.0 + 0.25 * math.exp(-i / 10)) * math.exp(g(0, 0.15))))
                for i in range(n)
            ]
            opening = None
        else:
            open_ = prev * math.exp(g(0, st.sigma * 0.35))
            drift = g(0, st.sigma * 0.3) / n
            # The named stocks' split of the day's variance: the gap, then the minutes along
            # VARIANCE_SHAPE (busiest at the open).
            sm = st.sigma * math.sqrt(1 - 0.35**2) / math.sqrt(n - 1)
            day_mult = math.exp(g(0, 0.25))
            mu = -(mk.MINUTE_SCATTER**2) / 2
            lr = [0.0] + [g(drift, sm * math.sqrt(w)) for w in mk.VARIANCE_SHAPE[1:]]
            vm = [
                day_mult * shape * math.exp(g(mu, mk.MINUTE_SCATTER)) for shape in mk.VOLUME_SHAPE
            ]
            opening = rng.uniform(*mk.OPENING_PRINT)
        events = self.events_of(st, day)
        usual = sum(vm[1:]) / (n - 1)
        for idx, kind in events:
            self._apply_event(rng, lr, vm, idx, kind, usual, st.sigma)
        vm = [min(v, 12.0) for v in vm]
        if opening is not None:
            vm[0] = opening * sum(vm[1:]) / (n - opening)
        up, down = prev * (1 + st.limit), prev * (1 - st.limit)
        price = min(max(open_, down), up)
        prices = []
        for r in lr:
            price = min(max(price * math.exp(r), down), up) if prices else price
            prices.append(round(price, 2))
        vols = [max(1, int(round(base_lots * v))) for v in vm]
        cum_v = list(itertools.accumulate(vols))
        cum_a = list(itertools.accumulate(v * 100 * p for v, p in zip(vols, prices)))
        rows = [(mk.SESSION[i], prices[i], cum_v[i], round(cum_a[i], 2)) for i in range(n)]
        return {
            "date": date,
            "rows": rows,
            "close": prices[-1],
            "prev_close": prev,
            "events": [(mk.minute_text(mk.SESSION[i]), k) for i, k in events],
        }

    def warm(self):
        """Draws the current day's rows ahead of the first list request."""
        self.list_rows()

    def keep_warm(self, stop, period=1.0):
        """Keeps the snapshot current until `stop` is set, so a new day's thousands of sessions
        are drawn here rather than under a client's request."""
        while not stop.wait(period):
            self.list_rows()

    def session(self, code, day):
        st = self.by_code[code]
        if not getattr(st, "generated", False):
            return super().session(code, day)
        c = self._compact_of(st, day)
        return {
            "date": c.date,
            "rows": c.rows(),
            "close": c.close,
            "prev_close": c.prev_close,
            "events": c.events,
        }

    def add_event(self, code, minute, kind, day=None):
        super().add_event(code, minute, kind, day)
        code = self.by_code[code].code
        with self._lock:
            for key in [k for k in self._compact if k[0] == code]:
                del self._compact[key]
            self._snapshot = (None, None)

    # ---- the list ---------------------------------------------------------------------------

    def _row(self, st, day, bars, clock_unix):
        prev = self.prev_close(st, day)
        row = {"f12": st.code, "f13": st.em_market, "f14": st.name, "f18": prev}
        if st.code in self.suspended:
            for f in ("f2", "f3", "f4", "f5", "f6", "f8", "f10", "f11", "f15", "f16", "f17", "f22"):
                row[f] = "-"
            row["f124"] = clock_unix - 3 * 86400
            return row
        if getattr(st, "generated", False):
            c = self._compact_of(st, day)
            k = min(bars, len(c.p))
            if k:
                p = lambda i: round(c.p[i], 2)  # noqa: E731
                price, vol, amount = p(k - 1), c.v[k - 1], round(c.a[k - 1], 2)
                high, low, open_ = round(c.hi[k - 1], 2), round(c.lo[k - 1], 2), p(0)
                five, one = p(max(0, k - 6)), p(max(0, k - 2))
        else:
            rows = self.session(st.code, day)["rows"][:bars]
            k = len(rows)
            if k:
                prices = [r[1] for r in rows]
                price, vol, amount = prices[-1], rows[-1][2], rows[-1][3]
                high, low, open_ = max(prices), min(prices), prices[0]
                five, one = prices[max(0, k - 6)], prices[max(0, k - 2)]
        if not k:
            price, vol, amount, high, low, open_, five, one = (
                prev,
                0,
                0.0,
                prev,
                prev,
                prev,
                prev,
                prev,
            )
        usual = st.size / prev / 100 / len(mk.SESSION)  # lots of an ordinary minute
        row.update(
            {
                "f2": price,
                "f3": round((price / prev - 1) * 100, 2),
                "f4": round(price - prev, 2),
                "f5": vol,
                "f6": amount,
                "f8": round(vol * 100 / st.float_shares * 100, 2),
                "f10": round(vol / max(1, k) / usual, 2) if k else 0.0,
                "f11": round((price / five - 1) * 100, 2),
                "f15": high,
                "f16": low,
                "f17": open_,
                "f22": round((price / one - 1) * 100, 2),
                "f124": clock_unix,
            }
        )
        return row

    def list_rows(self):
        """Every stock's list row at the clock's newest published minute (built once a minute)."""
        with self._building:
            day, minute = self.clock.now()
            bars = mk.bars_available(minute)
            key, rows = self._snapshot
            if key == (day, bars):
                return rows
            return self._build_rows(day, minute, bars)

    def _build_rows(self, day, minute, bars):
        date = self.date_of(day)
        shown = mk.SESSION[bars - 1] if bars else min(int(minute), mk.OPEN_MIN)
        clock_unix = int(
            datetime.datetime(
                date.year, date.month, date.day, shown // 60, shown % 60, tzinfo=CHINA
            ).timestamp()
        )
        rows = [self._row(st, day, bars, clock_unix) for st in self.stocks]
        with self._lock:
            self._snapshot = ((day, bars), rows)
        return rows


def market_list(market, q, filter_boards, as_int):
    """The list endpoint over the whole market: filter, server-side order, pages of 100."""
    pn = max(1, as_int(q, "pn", 1))
    pz = min(PAGE_ROWS, max(0, as_int(q, "pz", 20)))
    po = as_int(q, "po", 1)
    fid = q.get("fid", "f6")
    fields = [f for f in q.get("fields", "f12,f14,f2,f3,f6,f8").split(",") if f]
    boards = filter_boards(q.get("fs", ""))
    rows = [r for r in market.list_rows() if (r["f13"], market.by_code[r["f12"]].fs_type) in boards]
    # Rows without the sort field's value ("-") go last whatever the direction.
    known = [r for r in rows if isinstance(r.get(fid), (int, float, str)) and r.get(fid) != "-"]
    unknown = [
        r for r in rows if not (isinstance(r.get(fid), (int, float, str)) and r.get(fid) != "-")
    ]
    known.sort(key=lambda r: r[fid], reverse=(po == 1))
    rows = known + unknown
    total = len(rows)
    page = [{k: r[k] for k in fields if k in r} for r in rows[(pn - 1) * pz : pn * pz]]
    if not page:
        return {"rc": 0, "rt": 6, "svr": 1, "lt": 1, "full": 1, "dlmkts": "", "data": None}
    diff = page if q.get("np", "0") == "1" else {str(i): r for i, r in enumerate(page)}
    return {
        "rc": 0,
        "rt": 6,
        "svr": 1,
        "lt": 1,
        "full": 1,
        "dlmkts": "",
        "data": {"total": total, "diff": diff},
    }
