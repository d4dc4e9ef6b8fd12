// The market-day check's pure parts in Node: when it is due, the verdict from the days the data
// carries, how few stocks it asks, and when it looks again after a holiday.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  marketCheckDue,
  marketDayVerdict,
  askMarketDay,
  nextMarketCheck,
  answerDate,
} from "../../ui/market_calendar.js";

process.env.TZ = "Asia/Shanghai";
const at = (text) => new Date(text + ":00+08:00");
const TODAY = "2026-10-01";

test("marketCheckDue: smart mode, in a session, from 09:35, once a day", () => {
  const rows = [
    // [China time, mode, in session, day already checked, due]
    ["2026-10-01T09:35", "smart", true, "", true],
    ["2026-10-01T09:34", "smart", true, "", false], // the night's data may still show
    ["2026-10-01T14:00", "smart", true, "2026-09-30", true], // yesterday's check is stale
    ["2026-10-01T14:00", "smart", true, TODAY, false],
    ["2026-10-01T12:00", "smart", false, "", false], // lunch break
    ["2026-10-01T10:00", "always", true, "", false],
  ];
  for (const [time, mode, inSession, checked, due] of rows) {
    const today = time.slice(0, 10);
    assert.equal(marketCheckDue(at(time), today, mode, inSession, checked), due, `${time} ${mode}`);
  }
});

test("marketDayVerdict: a holiday only when every dated answer is older than today", () => {
  const rows = [
    [["2026-09-30", "2026-09-30", "2026-09-30"], { open: false, dataDate: "2026-09-30" }],
    // A stock suspended since earlier shows an older day; the newest day is reported.
    [["2026-09-18", "2026-09-30", ""], { open: false, dataDate: "2026-09-30" }],
    [["2026-09-30", TODAY], { open: true }], // one suspended stock is no holiday
    [["", "", ""], { open: true }], // errors and empty answers never stop monitoring
    [[], { open: true }],
    [["2026-10-02"], { open: true }], // data ahead of the local clock: not closed
  ];
  for (const [dates, verdict] of rows) {
    assert.deepEqual(marketDayVerdict(dates, TODAY), verdict, JSON.stringify(dates));
  }
});

test("answerDate: only a YYYY-MM-DD day counts", () => {
  const rows = [
    [{ date: "2026-09-30", bars: [] }, "2026-09-30"],
    [{ date: "", bars: [] }, ""],
    [{ date: "20260930" }, ""],
    [{ date: 20260930 }, ""],
    [null, ""],
    [undefined, ""],
  ];
  for (const [answer, date] of rows) {
    assert.equal(answerDate(answer), date, JSON.stringify(answer));
  }
});

test("askMarketDay: at most three stocks, stops at the first that traded today", async () => {
  const rows = [
    // [answers by code, codes asked, verdict]
    [
      { a: "2026-09-30", b: "2026-09-30", c: "2026-09-30", d: TODAY },
      ["a", "b", "c"],
      { open: false, dataDate: "2026-09-30" },
    ],
    [{ a: "2026-09-30", b: TODAY, c: "2026-09-30" }, ["a", "b"], { open: true }],
    [
      { a: "error", b: "2026-09-30", c: "error" },
      ["a", "b", "c"],
      { open: false, dataDate: "2026-09-30" },
    ],
    [{ a: "error", b: "error", c: "error" }, ["a", "b", "c"], { open: true }],
  ];
  for (const [answers, asked, verdict] of rows) {
    const calls = [];
    const minuteBars = async (code) => {
      calls.push(code);
      if (answers[code] === "error") {
        throw "请求腾讯分时失败: 连接超时";
      }
      return { date: answers[code], bars: [] };
    };
    const got = await askMarketDay(minuteBars, ["a", "b", "c", "d"], TODAY);
    assert.deepEqual(got, verdict, JSON.stringify(answers));
    assert.deepEqual(calls, asked, JSON.stringify(answers));
  }
  // A function that throws synchronously (no bridge) is a failed check, not a rejection.
  const broken = () => {
    throw new TypeError("minuteBars is not a function");
  };
  assert.deepEqual(await askMarketDay(broken, ["a"], TODAY), { open: true });
});

test("nextMarketCheck: 09:35 of the next weekday", () => {
  const rows = [
    ["2026-10-01T09:35", "2026-10-02T09:35"], // Thursday -> Friday
    ["2026-10-02T14:00", "2026-10-05T09:35"], // Friday -> Monday
    ["2026-10-03T10:00", "2026-10-05T09:35"], // Saturday -> Monday
    ["2026-12-31T10:00", "2027-01-01T09:35"], // across the year
  ];
  for (const [now, next] of rows) {
    assert.equal(nextMarketCheck(at(now)).getTime(), at(next).getTime(), now);
  }
});
