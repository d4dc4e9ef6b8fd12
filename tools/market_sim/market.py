"""The simulated market: daily history, intraday sessions, scripted events and the clock.

Everything is drawn from random generators seeded with text built from the seed and the stock
code (and the day), so a given seed gives the same market whatever order the requests come in.
Dates are labels only: the same seed on another start date gives the same numbers.

Units follow the providers: volumes in lots (100 shares), turnover in yuan, prices in yuan with
two decimals.
"""

import bisect
import datetime
import math
import random
import threading
import time

from . import stocks as stock_list

# Minutes since midnight of the session's minute bars, as the minute endpoint lists them:
# 09:30 (the opening auction) to 11:30, then 13:01 to 15:00: 241 bars.
OPEN_MIN = 9 * 60 + 30
LUNCH_START = 11 * 60 + 30
LUNCH_END = 13 * 60
CLOSE_MIN = 15 * 60
SESSION = tuple(list(range(OPEN_MIN, LUNCH_START + 1)) + list(range(LUNCH_END + 1, CLOSE_MIN + 1)))

HISTORY_DAYS = 320


def _volume_shape():
    """Typical volume of each session minute in multiples of the day's average minute.

    A-share volume is U-shaped: 09:31 trades about three times the average minute and the
    excitement fades to about 1.2 times by 09:45 and below the average by 10:00; 13:01 shows a
    small bump after the lunch break; the last half hour runs at about 1.3-1.7 times. The
    opening auction (index 0) is drawn per day (OPENING_PRINT); the others are scaled so that
    the day averages one with an opening print of 4.75.
    """
    n = len(SESSION)
    shape = [0.0] * n
    for i in range(1, n):
        q = 0.8 + 2.2 * math.exp(-(i - 1) / 8.2)
        if i >= 121:  # 13:01
            q += 0.5 * math.exp(-(i - 121) / 3)
        if i >= 196:  # from 14:16 the close draws orders in
            q = max(q, 0.8 + 0.5 * (i - 196) / 15)
        if i >= 211:  # 14:31
            q = 1.3 + 0.4 * (i - 211) / 29
        shape[i] = q
    scale = (n - 4.75) / sum(shape)
    shape = [q * scale for q in shape]
    shape[0] = 4.75
    return tuple(shape)


VOLUME_SHAPE = _volume_shape()
OPENING_PRINT = (4.0, 5.5)  # the 09:30 print, in multiples of the day's average minute
MINUTE_SCATTER = 0.3  # lognormal scatter of single minutes around VOLUME_SHAPE
# The kinds the seeded random events draw from, then the measured ones a benchmark scripts:
# a three-minute surge and a 2.5 % jump or dive over five minutes.
RANDOM_EVENT_KINDS = ("spike", "rise", "drop", "selloff", "turnover")
EVENT_KINDS = RANDOM_EVENT_KINDS + ("surge", "jump", "dive")

# Stocks that appear in the demo's first steps (the "平安" search and the most traded names)
# always get events early in the session, so alerts show soon after monitoring starts.
FEATURED = ("000001", "601318", "600519", "300750", "300059", "002594", "688981", "601012")

# Rough price levels of a few well-known names, so the tables look familiar.
PRICE_HINTS = {
    "600519": 1500.0,
    "300750": 250.0,
    "688256": 600.0,
    "000858": 130.0,
    "601318": 50.0,
    "000001": 11.0,
    "600036": 40.0,
    "300059": 25.0,
    "002594": 300.0,
    "688981": 90.0,
    "601398": 7.0,
    "600900": 29.0,
    "601288": 5.0,
    "601988": 5.0,
    "601939": 8.0,
    "600028": 6.5,
    "601857": 8.5,
    "000333": 75.0,
    "600276": 50.0,
    "601012": 18.0,
    "000725": 4.2,
}
# Names whose daily turnover is among the market's largest.
HEAVY = (
    "600519",
    "300750",
    "688981",
    "300059",
    "002594",
    "601318",
    "600036",
    "000001",
    "601012",
    "000858",
    "600030",
    "300308",
    "601138",
    "688256",
    "002475",
    "000333",
    "600276",
    "601899",
    "300502",
    "002230",
    "000725",
    "601398",
    "600900",
    "688041",
)


def minute_text(m):
    """Minutes since midnight as HHMM."""
    return "%02d%02d" % (m // 60, m % 60)


def parse_hhmm(text):
    """'10:05' or '1005' to minutes since midnight."""
    t = text.replace(":", "")
    if len(t) != 4 or not t.isdigit():
        raise ValueError("time must be HH:MM, got %r" % text)
    h, m = int(t[:2]), int(t[2:])
    if h > 23 or m > 59:
        raise ValueError("time must be HH:MM, got %r" % text)
    return h * 60 + m


def session_index(minute):
    """Index of the first session bar at or after a minute of the day (clamped to the last)."""
    i = bisect.bisect_left(SESSION, minute)
    return min(i, len(SESSION) - 1)


def bars_available(minute):
    """Number of session bars published by a (fractional) minute of the day."""
    return bisect.bisect_right(SESSION, math.floor(minute))


def weekdays_from(start, count, step):
    """count weekdays starting after `start` going in direction step (+1 or -1)."""
    out = []
    d = start
    while len(out) < count:
        d = d + datetime.timedelta(days=step)
        if d.weekday() < 5:
            out.append(d)
    return out


def weekday_before(d):
    """The last weekday before d: the trading day a holiday's answers carry (no holiday
    calendar, so a Monday gives the Friday before)."""
    return weekdays_from(d, 1, -1)[0]


def first_trading_day(d):
    while d.weekday() >= 5:
        d += datetime.timedelta(days=1)
    return d


class Clock:
    """Simulated time: a trading day index and a minute of that day.

    It advances `speed` simulated minutes per real second, `lunch_speedup` times faster during
    the lunch break (nothing trades then, so the demo need not sit through it). After the close
    it either keeps going with nothing to publish (loop off) or, `close_pause` simulated minutes
    after 15:00, jumps to 09:30 of the next trading day (loop on).
    """

    def __init__(
        self,
        start_minute=OPEN_MIN,
        speed=1.0,
        loop=True,
        close_pause=10.0,
        lunch_speedup=1.0,
        monotonic=time.monotonic,
    ):
        self._lock = threading.Lock()
        self._monotonic = monotonic
        self.loop = loop
        self.close_pause = close_pause
        self.lunch_speedup = max(1.0, float(lunch_speedup))
        self._anchor_day = 0
        self._anchor_minute = float(start_minute)
        self._anchor_real = monotonic()
        self.speed = float(speed)

    def _roll(self, day, minute):
        end = CLOSE_MIN + self.close_pause
        if self.loop:
            while minute >= end:
                minute = OPEN_MIN + (minute - end)
                day += 1
        return day, minute

    def _advance(self, day, minute, secs):
        """Where the clock stands `secs` real seconds after (day, minute)."""
        day, minute = self._roll(day, minute)
        while secs > 0 and self.speed > 0:
            if LUNCH_START <= minute < LUNCH_END:
                rate, stop = self.speed * self.lunch_speedup, LUNCH_END
            elif minute < LUNCH_START:
                rate, stop = self.speed, LUNCH_START
            else:
                rate, stop = self.speed, (CLOSE_MIN + self.close_pause if self.loop else None)
            need = None if stop is None else (stop - minute) / rate
            if need is None or need >= secs:
                minute += secs * rate
                secs = 0
            else:
                minute = stop
                secs -= need
            day, minute = self._roll(day, minute)
        return day, minute

    def now(self):
        with self._lock:
            return self._advance(
                self._anchor_day, self._anchor_minute, self._monotonic() - self._anchor_real
            )

    def set(self, minute=None, day=None, speed=None):
        with self._lock:
            real = self._monotonic()
            cur_day, cur_min = self._advance(
                self._anchor_day, self._anchor_minute, real - self._anchor_real
            )
            if minute is not None:
                cur_min = float(minute)
            if day is not None:
                cur_day = int(day)
            if speed is not None:
                self.speed = float(speed)
            self._anchor_day, self._anchor_minute = cur_day, cur_min
            self._anchor_real = real


class Stock:
    def __init__(self, code, name, legacy, seed):
        self.code = code
        self.name = name
        self.legacy = legacy
        self.exchange, self.em_market, self.fs_type, self.tx_prefix = stock_list.board_of(code)
        if self.exchange == "BJ":
            self.limit = 0.30
        elif code.startswith(("30", "68")):
            self.limit = 0.20
        else:
            self.limit = 0.10
        rng = random.Random("%s:%s:params" % (seed, code))
        self.price = PRICE_HINTS.get(
            code, round(math.exp(rng.uniform(math.log(3), math.log(120))), 2)
        )
        size = math.exp(rng.gauss(math.log(6e8), 0.9))
        if code in HEAVY:
            size *= rng.uniform(8, 20)
        if self.exchange == "BJ":
            size *= 0.3
        self.size = min(max(size, 3e7), 4e10)  # typical daily turnover, yuan
        self.sigma = rng.uniform(0.012, 0.026) * (1.25 if self.limit > 0.1 else 1.0)
        # About a third of the stocks end their history in a quiet stretch followed by a few
        # days of climbing volume: the set-up the daily pre-volume score looks for.
        self.builds_up = rng.random() < 0.33
        self.float_shares = self.size / self.price / 0.02  # about 2% of the float trades a day


class Market:
    def __init__(
        self, seed=7, start_date=None, calm=False, random_events=True, clock=None, suspended=3
    ):
        self.seed = seed
        self.calm = calm
        self.random_events = random_events and not calm
        self.clock = clock or Clock()
        day0 = first_trading_day(start_date or datetime.date.today())
        self.day0 = day0
        self.history_dates = list(reversed(weekdays_from(day0, HISTORY_DAYS, -1)))
        self._future_dates = [day0]
        self.stocks = [Stock(c, n, legacy, seed) for c, n, legacy in stock_list.all_stocks()]
        self.by_code = {s.code: s for s in self.stocks}
        for s in self.stocks:
            if s.legacy:
                self.by_code.setdefault(s.legacy, s)
        ranked = sorted(self.stocks, key=lambda s: -s.size)
        self.featured = {s.code for s in ranked[:60]} | set(FEATURED)
        rng = random.Random("%s:suspended" % seed)
        quiet = [s.code for s in self.stocks if s.code not in self.featured]
        self.suspended = set(rng.sample(quiet, suspended)) if suspended else set()
        self.scripted = []  # (code, minute of day, kind, simulated day or None for every day)
        self._lock = threading.RLock()
        self._history = {}
        self._days = {}  # (code, day) -> whole session, kept for the last two days only
        self._bars = {}  # (code, day) -> (closing price, daily bar or None), kept for good

    # ---- dates -------------------------------------------------------------------------------

    def date_of(self, day):
        with self._lock:
            while len(self._future_dates) <= day:
                self._future_dates.append(weekdays_from(self._future_dates[-1], 1, +1)[0])
            return self._future_dates[day]

    # ---- daily history -----------------------------------------------------------------------

    def history(self, code):
        """Daily bars before the first simulated day, oldest first."""
        with self._lock:
            bars = self._history.get(code)
            if bars is None:
                bars = self._make_history(self.by_code[code])
                self._history[code] = bars
            return bars

    def _make_history(self, st):
        rng = random.Random("%s:%s:daily" % (self.seed, st.code))
        n = HISTORY_DAYS
        sig = st.sigma
        lim = math.log(1 + st.limit * 0.98)
        rets = [0.0] * n
        vol_mult = [1.0] * n
        shape = ["normal"] * n  # normal, quiet, build, surge

        # Volume and price regimes: drifting trend segments, and now and then a quiet stretch
        # that may turn into a build-up and a surge.
        mu = rng.gauss(0, 0.0015)
        seg_left = rng.randint(30, 70)
        level = 0.0
        t = 0
        while t < n:
            if seg_left <= 0:
                mu = rng.gauss(0, 0.0018)
                seg_left = rng.randint(30, 70)
            if t > 30 and rng.random() < 0.045 and t < n - 40:
                q = rng.randint(8, 12)
                for k in range(q):
                    if t < n:
                        shape[t] = "quiet"
                        t += 1
                if rng.random() < 0.7:
                    for k in range(3):
                        if t < n:
                            shape[t] = "build"
                            t += 1
                    if rng.random() < 0.7:
                        for k in range(rng.randint(1, 2)):
                            if t < n:
                                shape[t] = "surge"
                                t += 1
                seg_left -= 15
                continue
            t += 1
            seg_left -= 1
        if st.builds_up:
            for k in range(n - 80, n):
                shape[k] = "normal"
            for k in range(n - 13, n - 3):
                shape[k] = "quiet"
            for k in range(n - 3, n):
                shape[k] = "build"
        build_step = 0
        for t in range(n):
            level = 0.85 * level + rng.gauss(0, 0.07)
            kind = shape[t]
            m = rng.gauss(mu, sig)
            noise = rng.gauss(0, 0.2)
            if st.builds_up and t >= n - 80:
                m = rng.gauss(0.0035, sig * 0.6)
            if kind == "quiet":
                vol_mult[t] = 0.58 * math.exp(rng.gauss(0, 0.05))
                m = rng.gauss(0.0005, sig * 0.4)
                build_step = 0
            elif kind == "build":
                vol_mult[t] = (0.74, 0.86, 0.98)[min(build_step, 2)] * math.exp(rng.gauss(0, 0.02))
                m = rng.uniform(0.004, 0.012)
                build_step += 1
            elif kind == "surge":
                vol_mult[t] = rng.uniform(2.2, 3.6)
                m = rng.uniform(0.03, 0.07)
                build_step = 0
            else:
                vol_mult[t] = math.exp(level + noise)
                build_step = 0
            rets[t] = max(-lim, min(lim, m))

        # Closes from the returns, ending at the stock's reference price.
        closes = [0.0] * n
        c = st.price
        for t in range(n - 1, -1, -1):
            closes[t] = c
            c = c / math.exp(rets[t])
        bars = []
        prev = c
        for t in range(n):
            close = round(closes[t], 2)
            kind = shape[t]
            if kind == "build":
                open_ = prev * (1 + rng.uniform(-0.002, 0.002))
                high = max(open_, close) * (1 + rng.uniform(0, 0.002))
                low = min(open_, close) * (1 - abs(rng.gauss(0, sig * 0.4)))
            else:
                open_ = prev * math.exp(rng.gauss(0, sig * 0.3))
                high = max(open_, close) * math.exp(abs(rng.gauss(0, sig * 0.5)))
                low = min(open_, close) * math.exp(-abs(rng.gauss(0, sig * 0.5)))
            up, down = prev * (1 + st.limit), prev * (1 - st.limit)
            open_ = round(min(max(open_, down), up), 2)
            high = round(min(max(high, open_, close), up), 2)
            low = round(max(min(low, open_, close), down), 2)
            high = max(high, open_, close)
            low = min(low, open_, close)
            amount = st.size * vol_mult[t]
            avg = (open_ + close + high + low) / 4
            volume = max(1, int(round(amount / avg / 100)))
            bars.append(
                {
                    "date": self.history_dates[t].isoformat(),
                    "open": open_,
                    "close": close,
                    "high": high,
                    "low": low,
                    "volume": volume,
                    "amount": volume * 100 * avg,
                    "prev_close": round(prev, 2),
                }
            )
            prev = close
        return bars

    # ---- intraday sessions -------------------------------------------------------------------

    def add_event(self, code, minute, kind, day=None):
        if kind not in EVENT_KINDS:
            raise ValueError("unknown event kind %r (one of %s)" % (kind, ", ".join(EVENT_KINDS)))
        if code not in self.by_code:
            raise ValueError("unknown stock code %r" % code)
        if day is not None and (isinstance(day, bool) or not isinstance(day, int) or day < 0):
            raise ValueError("event day must be a simulated day number (0, 1, ...), got %r" % day)
        code = self.by_code[code].code
        with self._lock:
            self.scripted.append((code, minute, kind, day))
            for cache in (self._days, self._bars):
                for key in [k for k in cache if k[0] == code]:
                    del cache[key]

    def events_of(self, st, day):
        """Events of one stock on one simulated day: (session index, kind), in time order."""
        out = [
            (session_index(m), k)
            for c, m, k, d in self.scripted
            if c == st.code and d in (None, day)
        ]
        if self.random_events:
            rng = random.Random("%s:%s:events:%d" % (self.seed, st.code, day))
            featured = st.code in self.featured
            n = 3 if featured else rng.choice((0, 0, 0, 1, 1, 2))
            for j in range(n):
                idx = rng.randint(5, 45) if (featured and j == 0) else rng.randint(12, 232)
                kind = rng.choices(RANDOM_EVENT_KINDS, weights=(35, 20, 20, 15, 10))[0]
                if kind == "turnover" and st.size < 2e9:
                    kind = "spike"
                out.append((idx, kind))
        return sorted(out)

    def prev_close(self, st, day):
        if day <= 0:
            # The history is built backwards from the reference price, so its last close is
            # known without generating it.
            return round(st.price, 2)
        return self._summary(st.code, day - 1)[0]

    def session(self, code, day):
        """The whole session of one stock on one simulated day (computed once, then cached;
        sessions more than a day old are dropped, their daily bars kept)."""
        st = self.by_code[code]
        key = (st.code, day)
        with self._lock:
            got = self._days.get(key)
            if got is None:
                got = self._make_session(st, day)
                self._days[key] = got
                self._bars[key] = (got["close"], self._bar_of(got))
                for old in [k for k in self._days if k[0] == st.code and k[1] < day - 1]:
                    del self._days[old]
            return got

    def _summary(self, code, day):
        with self._lock:
            key = (self.by_code[code].code, day)
            if key not in self._bars:
                self.session(code, day)
            return self._bars[key]

    def _make_session(self, st, day):
        prev = self.prev_close(st, day)
        date = self.date_of(day)
        if st.code in self.suspended:
            return {"date": date, "rows": [], "close": prev, "prev_close": prev}
        rng = random.Random("%s:%s:day:%d" % (self.seed, st.code, day))
        n = len(SESSION)
        lr = [0.0] * n
        vm = [1.0] * n
        base_lots = st.size / prev / 100 / n
        if self.calm:
            # Small moves and volumes inside [0.75, 1.9] of the base: the day's largest minute
            # stays under 3 times its average and no price rule of the monitor fires.
            open_ = prev * math.exp(rng.gauss(0, 0.004))
            for i in range(n):
                lr[i] = rng.gauss(0, 0.0002) if i else 0.0
                prof = 1.0 + 0.25 * math.exp(-i / 10)
                vm[i] = min(1.9, max(0.75, prof * math.exp(rng.gauss(0, 0.15))))
            opening = None
        else:
            # A day shaped like a real one: the stock's daily volatility split between the
            # overnight gap and the minutes, the volume along VOLUME_SHAPE with lognormal
            # scatter on every minute, and the opening auction a few times the day's average.
            open_ = prev * math.exp(rng.gauss(0, st.sigma * 0.35))
            drift = rng.gauss(0, st.sigma * 0.3) / n
            sm = st.sigma * 0.9 / math.sqrt(n)
            day_mult = math.exp(rng.gauss(0, 0.25))
            for i in range(n):
                lr[i] = rng.gauss(drift, sm) if i else 0.0
                vm[i] = (
                    day_mult
                    * VOLUME_SHAPE[i]
                    * math.exp(rng.gauss(-(MINUTE_SCATTER**2) / 2, MINUTE_SCATTER))
                )
            opening = rng.uniform(*OPENING_PRINT)
        events = self.events_of(st, day)
        usual = sum(vm[1:]) / (n - 1)  # the day's average minute before any event
        for idx, kind in events:
            self._apply_event(rng, lr, vm, idx, kind, usual)
        # Overlapping events multiply; keep a minute within a believable range.
        vm = [min(v, 12.0) for v in vm]
        if opening is not None:
            # The opening print is set last, as a multiple of the finished day's average
            # minute: opening = r * (opening + rest) / n.
            vm[0] = opening * sum(vm[1:]) / (n - opening)

        up, down = prev * (1 + st.limit), prev * (1 - st.limit)
        price = min(max(open_, down), up)
        rows = []
        cum_v = 0
        cum_a = 0.0
        for i in range(n):
            if i:
                price = min(max(price * math.exp(lr[i]), down), up)
            p = round(price, 2)
            v = max(1, int(round(base_lots * vm[i])))
            cum_v += v
            cum_a += v * 100 * p
            rows.append((SESSION[i], p, cum_v, round(cum_a, 2)))
        prices = [r[1] for r in rows]
        return {
            "date": date,
            "rows": rows,
            "close": prices[-1],
            "prev_close": prev,
            "events": [(minute_text(SESSION[i]), k) for i, k in events],
        }

    @staticmethod
    def _apply_event(rng, lr, vm, idx, kind, usual):
        n = len(lr)

        def bump(i, dr=0.0, mult=1.0):
            if 0 <= i < n:
                lr[i] += dr
                vm[i] *= mult

        if kind == "spike":
            bump(idx, 0.004, rng.uniform(8, 11))
        elif kind == "rise":
            for k in range(4):
                bump(idx + k, 0.0065, 3.0)
        elif kind == "drop":
            for k in range(4):
                bump(idx + k, -0.0065, 3.0)
        elif kind == "selloff":
            for k in range(1, 21):
                bump(idx - k, 0.002, 1.3)
            for k in range(10):
                bump(idx + k, -0.005, 2.5)
        elif kind == "turnover":
            for k in range(30):
                bump(idx + k, 0.0003, 4.0)
        elif kind == "surge":
            # Measured against the day's average minute, the unit of the monitor's ratio.
            for k in range(3):
                if 0 <= idx + k < n:
                    vm[idx + k] = max(vm[idx + k], 6.0 * usual)
        elif kind in ("jump", "dive"):
            step = math.log(1.025 if kind == "jump" else 0.975) / 5
            for k in range(5):
                bump(idx + k, step, 2.0)

    def daily_bar(self, code, day):
        """The finished session of a simulated day as a daily bar (None when suspended)."""
        return self._summary(code, day)[1]

    @staticmethod
    def _bar_of(s):
        rows = s["rows"]
        if not rows:
            return None
        prices = [r[1] for r in rows]
        return {
            "date": s["date"].isoformat(),
            "open": prices[0],
            "close": prices[-1],
            "high": max(prices),
            "low": min(prices),
            "volume": rows[-1][2],
            "amount": rows[-1][3],
            "prev_close": s["prev_close"],
        }

    # ---- what the endpoints read -------------------------------------------------------------

    def daily_bars(self, code):
        """All daily bars up to now: the history, then every simulated day that has closed."""
        st = self.by_code[code]
        day, minute = self.clock.now()
        bars = list(self.history(st.code))
        last = day if minute >= CLOSE_MIN else day - 1
        for d in range(0, last + 1):
            b = self.daily_bar(st.code, d)
            if b is not None:
                bars.append(b)
        return bars

    def minute_rows(self, code):
        """(date, rows published so far) of the current simulated day."""
        st = self.by_code[code]
        day, minute = self.clock.now()
        s = self.session(st.code, day)
        return s["date"], s["rows"][: bars_available(minute)]

    def quote(self, code):
        """Snapshot for the market list, or None for a suspended stock."""
        st = self.by_code[code]
        if st.code in self.suspended:
            return None
        date, rows = self.minute_rows(st.code)
        day, _ = self.clock.now()
        prev = self.prev_close(st, day)
        if not rows:
            return {
                "price": prev,
                "pct": 0.0,
                "amount": 0.0,
                "volume": 0,
                "turnover": 0.0,
                "prev_close": prev,
                "open": prev,
                "high": prev,
                "low": prev,
            }
        prices = [r[1] for r in rows]
        price = prices[-1]
        volume, amount = rows[-1][2], rows[-1][3]
        return {
            "price": price,
            "pct": round((price / prev - 1) * 100, 2),
            "amount": amount,
            "volume": volume,
            "turnover": round(volume * 100 / st.float_shares * 100, 2),
            "prev_close": prev,
            "open": prices[0],
            "high": max(prices),
            "low": min(prices),
        }
