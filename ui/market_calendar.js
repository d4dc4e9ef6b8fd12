// Market-day check: whether the exchange opened today, read from the quote data itself (a
// calendar file would go stale every December). On a weekday holiday the smart mode would
// otherwise ask the providers for a day that does not exist at every interval for hours.
// Pure apart from the command function handed in.
// Asked from 09:35 on: in the first minutes of a session the providers may still be serving the
// previous day's data, which would read as a holiday.
const MARKET_CHECK_FROM_MIN = 9 * 60 + 35;
// One suspended stock cannot make a holiday, so several are asked; three keep the check cheap.
export const MARKET_CHECK_STOCKS = 3;

// The day an answer's data belongs to, or "" when it carries none (an empty answer, a failed
// call, a malformed date).
export function answerDate(answer) {
  const date = answer !== null && typeof answer === "object" ? answer.date : undefined;
  return typeof date === "string" && /^\d{4}-\d{2}-\d{2}$/.test(date) ? date : "";
}

// Whether the pass about to run must first ask: smart mode, a weekday session at or after
// 09:35, and not asked yet on this local day (`today`, the local date of `now` as YYYY-MM-DD).
// `inSession` is the monitor's own session test.
export function marketCheckDue(now, today, mode, inSession, checkedDay) {
  if (mode === "always" || !inSession) {
    return false;
  }
  const minute = now.getHours() * 60 + now.getMinutes();
  return minute >= MARKET_CHECK_FROM_MIN && checkedDay !== today;
}

// The verdict from the days the answers carry (YYYY-MM-DD texts; "" for none):
//   {open: true}                       some stock traded today, or no answer carried a day;
//   {open: false, dataDate}            every dated answer is older than today: a holiday, and
//                                      dataDate is the newest day the data shows.
// No dated answer at all (errors, empty answers) keeps the market open: a failed check never
// stops monitoring.
export function marketDayVerdict(dates, today) {
  const dated = dates.filter((d) => d !== "");
  if (dated.length === 0 || dated.some((d) => d >= today)) {
    return { open: true };
  }
  return { open: false, dataDate: dated.reduce((a, b) => (b > a ? b : a)) };
}

// Asks `minuteBars(code)` (a promise of {date, bars}) for up to three codes, one after another,
// and stops at the first that traded today. Never rejects.
export async function askMarketDay(minuteBars, codes, today) {
  const dates = [];
  for (const code of codes.slice(0, MARKET_CHECK_STOCKS)) {
    let date = "";
    try {
      date = answerDate(await minuteBars(code));
    } catch (err) {
      date = ""; // an unreachable provider says nothing about the calendar
    }
    dates.push(date);
    if (date >= today) {
      break;
    }
  }
  return marketDayVerdict(dates, today);
}

// 09:35 of the next weekday after `now`, on the local clock.
export function nextMarketCheck(now) {
  const day = now.getDay();
  const ahead = day === 5 ? 3 : day === 6 ? 2 : 1;
  return new Date(
    now.getFullYear(),
    now.getMonth(),
    now.getDate() + ahead,
    Math.floor(MARKET_CHECK_FROM_MIN / 60),
    MARKET_CHECK_FROM_MIN % 60,
  );
}

export function holidayHint(dataDate) {
  return "今日休市（行情停留在 " + dataDate + "）";
}
