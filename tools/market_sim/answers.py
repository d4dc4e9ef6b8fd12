"""The five provider answers, in the layouts the real services use.

Each function takes the market and the request's query (a dict of decoded values) and returns
a JSON-ready object. Unknown codes get the answers the services give for them: an empty member
or null "data", never an HTTP error.
"""

from . import market as mk
from . import whole_market

# ---- Eastmoney suggestion (https /api/suggest/get) -----------------------------------------

_BOARD_NAMES = {
    ("SH", 2): "沪A",
    ("SH", 23): "科创板",
    ("SZ", 6): "深A",
    ("SZ", 80): "创业板",
    ("BJ", 81): "京A",
}


def _suggestion_row(st):
    return {
        "Code": st.code,
        "Name": st.name,
        "PinYin": "",
        "ID": st.code + str(st.em_market + 1),
        "JYS": {"SH": "2", "SZ": "6", "BJ": "81"}[st.exchange],
        "Classify": "AStock",
        "MarketType": str(st.em_market + 1),
        "SecurityTypeName": _BOARD_NAMES[(st.exchange, st.fs_type)],
        "SecurityType": "1" if st.exchange == "SH" else "2",
        "MktNum": str(st.em_market),
        "TypeUS": str(st.fs_type),
        "QuoteID": "%d.%s" % (st.em_market, st.code),
        "UnifiedCode": st.code,
        "InnerCode": "",
    }


def suggest(market, q):
    keyword = q.get("input", "").strip()
    try:
        count = max(1, int(q.get("count", "10")))
    except ValueError:
        count = 10
    rows = []
    if keyword:
        needle = keyword.upper()
        exact, starts, contains = [], [], []
        for st in sorted(market.stocks, key=lambda s: -s.size):
            if st.code == keyword or st.legacy == keyword:
                exact.append(st)
            elif st.code.startswith(keyword) or st.name.upper().startswith(needle):
                starts.append(st)
            elif needle in st.name.upper() or needle in st.code:
                contains.append(st)
        rows = [_suggestion_row(s) for s in exact + starts + contains]
        # The service mixes other markets into the same list.
        others = []
        for code, name, quote_id, classify, type_name in mk.stock_list.OTHER_SUGGESTIONS:
            if needle in name.upper() or code.startswith(keyword):
                others.append(
                    {
                        "Code": code,
                        "Name": name,
                        "PinYin": "",
                        "ID": code,
                        "JYS": "",
                        "Classify": classify,
                        "MarketType": "",
                        "SecurityTypeName": type_name,
                        "SecurityType": "",
                        "MktNum": quote_id.split(".")[0],
                        "TypeUS": "",
                        "QuoteID": quote_id,
                        "UnifiedCode": code,
                        "InnerCode": "",
                    }
                )
        # Hong Kong lines sit right after the first A-share line, as the service tends to do.
        rows = rows[:1] + others + rows[1:]
    total = len(rows)
    rows = rows[:count]
    return {
        "QuotationCodeTable": {
            "Data": rows if rows else None,
            "Status": 0,
            "Message": "成功",
            "TotalPage": 1,
            "TotalCount": total,
            "PageIndex": 1,
            "PageSize": count,
        }
    }


# ---- Eastmoney list (http /api/qt/clist/get) -----------------------------------------------


def _filter_boards(fs):
    """The (market number, type) pairs a filter such as m:0+t:6,m:1+t:2 selects."""
    boards = set()
    for part in fs.split(","):
        m = t = None
        for item in part.replace(" ", "+").split("+"):
            if item.startswith("m:"):
                m = item[2:]
            elif item.startswith("t:"):
                t = item[2:]
        if m is not None and t is not None and m.isdigit() and t.isdigit():
            boards.add((int(m), int(t)))
    return boards


LIST_FIELDS = (
    "f2",
    "f3",
    "f4",
    "f5",
    "f6",
    "f8",
    "f10",
    "f12",
    "f13",
    "f14",
    "f15",
    "f16",
    "f17",
    "f18",
)


def _list_row(st, quote, fields):
    if quote is None:  # suspended: numbers the service has not got come as "-"
        values = {k: "-" for k in LIST_FIELDS}
    else:
        values = {
            "f2": quote["price"],
            "f3": quote["pct"],
            "f4": round(quote["price"] - quote["prev_close"], 2),
            "f5": quote["volume"],
            "f6": quote["amount"],
            "f8": quote["turnover"],
            "f10": 1.0,
            "f15": quote["high"],
            "f16": quote["low"],
            "f17": quote["open"],
            "f18": quote["prev_close"],
        }
    values["f12"] = st.code
    values["f13"] = st.em_market
    values["f14"] = st.name
    return {k: values[k] for k in fields if k in values}


def _int(q, key, default):
    try:
        return int(q.get(key, default))
    except ValueError:
        return default


def market_list(market, q):
    if hasattr(market, "list_rows"):  # the whole market, paged like the real service
        return whole_market.market_list(market, q, _filter_boards, _int)
    pn = max(1, _int(q, "pn", 1))
    pz = max(0, _int(q, "pz", 20))
    po = _int(q, "po", 1)
    fid = q.get("fid", "f6")
    fields = [f for f in q.get("fields", "f12,f14,f2,f3,f6,f8").split(",") if f]
    boards = _filter_boards(q.get("fs", ""))
    rows = []
    for st in market.stocks:
        if (st.em_market, st.fs_type) in boards:
            rows.append(_list_row(st, market.quote(st.code), LIST_FIELDS))
    # Rows without the sort field's number ("-") go last whatever the direction.
    known = [r for r in rows if isinstance(r.get(fid), (int, float))]
    unknown = [r for r in rows if not isinstance(r.get(fid), (int, float))]
    known.sort(key=lambda r: r[fid], reverse=(po == 1))
    rows = known + unknown
    total = len(rows)
    page = rows[(pn - 1) * pz : pn * pz]
    page = [{k: r[k] for k in fields if k in r} for r in page]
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


# ---- Eastmoney daily K-lines (http /api/qt/stock/kline/get) --------------------------------


def _stock_by_secid(market, secid):
    num, _, code = secid.partition(".")
    st = market.by_code.get(code)
    if st is None or not num.isdigit() or int(num) != st.em_market:
        return None
    return st


def em_kline(market, q):
    st = _stock_by_secid(market, q.get("secid", ""))
    empty = {"rc": 0, "rt": 17, "svr": 1, "lt": 1, "full": 0, "dlmkts": "", "data": None}
    if st is None or q.get("klt", "101") != "101":
        return empty
    lmt = max(0, _int(q, "lmt", 0))
    end = q.get("end", "20500101").replace("-", "")
    bars = [b for b in market.daily_bars(st.code) if b["date"].replace("-", "") <= end]
    if lmt:
        bars = bars[-lmt:]
    lines = []
    for b in bars:
        prev = b["prev_close"] or b["close"]
        lines.append(
            "%s,%.2f,%.2f,%.2f,%.2f,%d,%.2f,%.2f,%.2f,%.2f,%.2f"
            % (
                b["date"],
                b["open"],
                b["close"],
                b["high"],
                b["low"],
                b["volume"],
                b["amount"],
                (b["high"] - b["low"]) / prev * 100,
                (b["close"] / prev - 1) * 100,
                b["close"] - prev,
                b["volume"] * 100 / st.float_shares * 100,
            )
        )
    return {
        "rc": 0,
        "rt": 17,
        "svr": 1,
        "lt": 1,
        "full": 0,
        "dlmkts": "",
        "data": {
            "code": st.code,
            "market": st.em_market,
            "name": st.name,
            "decimal": 2,
            "dktotal": len(market.daily_bars(st.code)),
            "preKPrice": bars[0]["prev_close"] if bars else 0.0,
            "klines": lines,
        },
    }


# ---- Tencent adjusted K-lines (https /appstock/app/fqkline/get) ----------------------------


def _stock_by_tencent(market, symbol):
    prefix, code = symbol[:2], symbol[2:]
    st = market.by_code.get(code)
    if st is None or prefix != st.tx_prefix:
        return None
    return st


def tx_fqkline(market, q):
    parts = q.get("param", "").split(",")
    symbol = parts[0] if parts else ""
    period = parts[1] if len(parts) > 1 else "day"
    count = 0
    if len(parts) > 4 and parts[4].isdigit():
        count = int(parts[4])
    fq = parts[5] if len(parts) > 5 else ""
    st = _stock_by_tencent(market, symbol)
    if st is None or period != "day":
        return {"code": 0, "msg": "", "data": {}}
    bars = market.daily_bars(st.code)
    if count:
        bars = bars[-count:]
    rows = [
        [
            b["date"],
            "%.2f" % b["open"],
            "%.2f" % b["close"],
            "%.2f" % b["high"],
            "%.2f" % b["low"],
            "%.3f" % b["volume"],
        ]
        for b in bars
    ]
    key = (fq + "day") if fq in ("qfq", "hfq") else "day"
    last = bars[-1] if bars else None
    qt = [st.tx_prefix[:1], st.name, st.code, "%.2f" % last["close"] if last else ""]
    return {
        "code": 0,
        "msg": "",
        "data": {symbol: {key: rows, "qt": {symbol: qt}, "version": "16"}},
    }


# ---- Tencent minute query (https /appstock/app/minute/query) -------------------------------


def tx_minute(market, q):
    symbol = q.get("code", "")
    st = _stock_by_tencent(market, symbol)
    if st is None:
        return {"code": 0, "msg": "", "data": {}}
    date, rows = market.minute_rows(st.code)
    lines = ["%s %.2f %d %.2f" % (mk.minute_text(m), p, v, a) for m, p, v, a in rows]
    # The quote as Tencent starts it: market, name, code, price, previous close.
    prev = market.prev_close(st, market.clock.now()[0])
    price = rows[-1][1] if rows else prev
    return {
        "code": 0,
        "msg": "",
        "data": {
            symbol: {
                "data": {"data": lines, "date": date.strftime("%Y%m%d")},
                "qt": {symbol: [st.tx_prefix[:1], st.name, st.code, "%.2f" % price, "%.2f" % prev]},
            }
        },
    }
