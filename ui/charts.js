// Charts of the detail view: the chart library, loaded from our own origin the first time a
// chart is drawn, and the two charts built on it (daily K-line with its signals, today's
// minutes with the alerts). The data shaping functions are pure.
// Served by the app beside the page scripts; nothing is loaded from the network.
const CHART_SCRIPT = "lightweight-charts.js";
const CHART_THEME = {
  up: "#f43f5e",
  down: "#10b981",
  panel: "#0e1118",
  text: "#94a3b8",
  grid: "#1d2331",
  border: "#283044",
  price: "#e2e8f0",
  average: "#f59e0b",
  ma: { 5: "#f1f5f9", 10: "#f59e0b", 20: "#a855f7" },
  // A daily signal can stay below the L1 volume ratio (level NONE): muted, not amber.
  level: { L1: "#f59e0b", L2: "#f97316", L3: "#ef4444", NONE: "#94a3b8" },
  priceAlert: "#38bdf8",
};
const MA_WINDOWS = [5, 10, 20];

let chartLibraryLoad = null;

// The library's global, after its script has loaded once. A failed load is forgotten, so the
// next opening of the view tries again.
export function loadChartLibrary() {
  if (typeof window !== "undefined" && window.LightweightCharts) {
    return Promise.resolve(window.LightweightCharts);
  }
  if (!chartLibraryLoad) {
    chartLibraryLoad = new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = CHART_SCRIPT;
      script.async = true;
      script.addEventListener("load", () => {
        if (window.LightweightCharts) {
          resolve(window.LightweightCharts);
        } else {
          reject(new Error("图表组件加载失败"));
        }
      });
      script.addEventListener("error", () => {
        script.remove();
        reject(new Error("图表组件加载失败"));
      });
      document.head.append(script);
    });
    chartLibraryLoad.catch(() => {
      chartLibraryLoad = null;
    });
  }
  return chartLibraryLoad;
}

function isNum(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// daily_bars rows -> candles and volumes. The chart needs strictly rising dates, so a row with a
// date out of order, a malformed date or a non-number price is left out rather than failing
// the whole chart.
export function dailySeries(bars) {
  const candles = [];
  const volumes = [];
  let last = "";
  for (const bar of Array.isArray(bars) ? bars : []) {
    if (bar === null || typeof bar !== "object") {
      continue;
    }
    const { date, open, close, high, low, volume } = bar;
    if (typeof date !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(date) || date <= last) {
      continue;
    }
    if (![open, close, high, low].every(isNum)) {
      continue;
    }
    last = date;
    const up = close >= open;
    candles.push({ time: date, open, high, low, close });
    volumes.push({
      time: date,
      value: isNum(volume) ? volume : 0,
      color: up ? CHART_THEME.up : CHART_THEME.down,
    });
  }
  return { candles, volumes };
}

// Trailing mean of the closes over `window` days, from the first full window on.
export function movingAverage(candles, window) {
  const out = [];
  let sum = 0;
  for (let i = 0; i < candles.length; i++) {
    sum += candles[i].close;
    if (i >= window) {
      sum -= candles[i - window].close;
    }
    if (i >= window - 1) {
      out.push({ time: candles[i].time, value: sum / window });
    }
  }
  return out;
}

// About six months of trading days: what the daily chart shows when it opens (the rest of the
// year is a scroll away).
export const DAILY_VISIBLE_BARS = 125;
const MARKED_LEVELS = new Set(["L1", "L2", "L3"]);

// Whether a daily signal is marked on the chart: those at a level the preset raises as an alert
// (L1 and above). The rest (level NONE, most days of a year) are listed beside the chart.
export function isMarkedSignal(signal) {
  return signal !== null && typeof signal === "object" && MARKED_LEVELS.has(signal.level);
}

// The logical range of the last DAILY_VISIBLE_BARS of `count` bars, with a little room on the
// right of the newest one.
export function dailyVisibleRange(count) {
  return { from: Math.max(0, count - DAILY_VISIBLE_BARS), to: count - 1 + 2 };
}

// One marker per marked signal of the analysis on a drawn day: the level's colour, an arrow when
// a volume spike confirmed it (hit), a hollow-looking small dot when none did (miss). No text:
// the shapes stay readable where words would pile up.
export function signalMarkers(recent, candles) {
  const days = new Set(candles.map((c) => c.time));
  const markers = [];
  for (const signal of Array.isArray(recent) ? recent : []) {
    if (!isMarkedSignal(signal) || !days.has(signal.date)) {
      continue;
    }
    const hit = signal.hit === true;
    markers.push({
      time: signal.date,
      position: "belowBar",
      shape: hit ? "arrowUp" : "circle",
      size: hit ? 1 : 0.6,
      color: CHART_THEME.level[signal.level] || CHART_THEME.level.L1,
      id: (hit ? "hit-" : "miss-") + signal.date,
    });
  }
  return markers.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
}

// "YYYY-MM-DD" + "HH:MM" -> seconds, read as UTC so that the axis shows exchange time as sent.
export function minuteStamp(day, time) {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  const t = typeof time === "string" ? /^(\d{2}):(\d{2})$/.exec(time) : null;
  if (!d || !t) {
    return null;
  }
  return Date.UTC(Number(d[1]), Number(d[2]) - 1, Number(d[3]), Number(t[1]), Number(t[2])) / 1000;
}

// minute_bars rows of `day` -> price line, running average price and per-minute volume bars.
// The average is weighted by volume, so it needs no knowledge of the provider's volume unit.
export function minuteSeries(day, bars) {
  const price = [];
  const average = [];
  const volume = [];
  let last = -Infinity;
  let weighted = 0;
  let total = 0;
  let previous = null;
  for (const bar of Array.isArray(bars) ? bars : []) {
    if (bar === null || typeof bar !== "object" || !isNum(bar.price) || !isNum(bar.volume)) {
      continue;
    }
    const time = minuteStamp(day, bar.time);
    if (time === null || time <= last) {
      continue;
    }
    last = time;
    weighted += bar.price * bar.volume;
    total += bar.volume;
    price.push({ time, value: bar.price });
    average.push({ time, value: total > 0 ? weighted / total : bar.price });
    const up = previous === null || bar.price >= previous;
    volume.push({ time, value: bar.volume, color: up ? CHART_THEME.up : CHART_THEME.down });
    previous = bar.price;
  }
  return { price, average, volume };
}

// Markers at the alert minutes ({minute: "HH:MM", level, direction}), each on the drawn minute
// at or just before it (a minute without trades has no bar of its own), pointing the alert's
// way: an UP alert an arrow up below the line, a DOWN alert an arrow down above it; the text is
// the level (价格 for a price alert). Minutes outside the drawn ones get none.
export function alertMarkers(day, alerts, price) {
  const markers = [];
  const seen = new Set();
  for (const alert of alerts) {
    const at = minuteStamp(day, alert.minute);
    if (at === null || price.length === 0) {
      continue;
    }
    if (at < price[0].time || at > price[price.length - 1].time) {
      continue;
    }
    let point = price[0];
    for (const p of price) {
      if (p.time > at) {
        break;
      }
      point = p;
    }
    if (seen.has(point.time)) {
      continue;
    }
    seen.add(point.time);
    const down = alert.direction === "DOWN";
    const isPrice = alert.level === "PRICE";
    markers.push({
      time: point.time,
      position: down ? "aboveBar" : "belowBar",
      shape: down ? "arrowDown" : "arrowUp",
      color: isPrice
        ? CHART_THEME.priceAlert
        : CHART_THEME.level[alert.level] || CHART_THEME.level.L1,
      text: isPrice ? "价格" : alert.level || "L1",
      id: "alert-" + alert.minute,
    });
  }
  return markers.sort((a, b) => a.time - b.time);
}

function baseChartOptions(timeVisible) {
  return {
    autoSize: true,
    layout: {
      background: { type: "solid", color: CHART_THEME.panel },
      textColor: CHART_THEME.text,
      fontSize: 11,
      // The attribution is shown as text under the charts; a logo link would leave the app.
      attributionLogo: false,
    },
    localization: { locale: "zh-CN", dateFormat: "yyyy-MM-dd" },
    grid: {
      vertLines: { color: CHART_THEME.grid },
      horzLines: { color: CHART_THEME.grid },
    },
    rightPriceScale: { borderColor: CHART_THEME.border },
    timeScale: { borderColor: CHART_THEME.border, timeVisible, secondsVisible: false },
  };
}

const QUIET_LINE = {
  lineWidth: 1,
  priceLineVisible: false,
  lastValueVisible: false,
  crosshairMarkerVisible: false,
};

// The daily volume in a pane of its own below the candles, with its own scale, so the price
// scale is fitted to the candles alone.
function addVolumePane(LC, chart) {
  const series = chart.addSeries(
    LC.HistogramSeries,
    { priceFormat: { type: "volume" }, priceLineVisible: false, lastValueVisible: false },
    1,
  );
  const panes = chart.panes();
  panes[0].setStretchFactor(3);
  panes[1].setStretchFactor(1);
  return series;
}

// A volume histogram in the bottom quarter of the chart, under the prices.
function addVolumeSeries(LC, chart) {
  const series = chart.addSeries(LC.HistogramSeries, {
    priceFormat: { type: "volume" },
    priceScaleId: "volume",
    priceLineVisible: false,
    lastValueVisible: false,
  });
  chart.priceScale("volume").applyOptions({ scaleMargins: { top: 0.78, bottom: 0 } });
  chart.priceScale("right").applyOptions({ scaleMargins: { top: 0.06, bottom: 0.26 } });
  return series;
}

// Draws the daily chart into `host`. Returns {chart, candles, setSignals(recent)}; the counts of
// what the library holds are written to the host's data attributes.
export function drawDailyChart(LC, host, data) {
  const chart = LC.createChart(host, baseChartOptions(false));
  const candles = chart.addSeries(LC.CandlestickSeries, {
    upColor: CHART_THEME.up,
    downColor: CHART_THEME.down,
    borderUpColor: CHART_THEME.up,
    borderDownColor: CHART_THEME.down,
    wickUpColor: CHART_THEME.up,
    wickDownColor: CHART_THEME.down,
  });
  candles.setData(data.candles);
  chart
    .priceScale("right")
    .applyOptions({ autoScale: true, scaleMargins: { top: 0.08, bottom: 0.06 } });
  const volume = addVolumePane(LC, chart);
  volume.setData(data.volumes);
  host.dataset.candles = String(candles.data().length);
  host.dataset.volume = String(volume.data().length);
  host.dataset.volumePane = String(volume.getPane().paneIndex());
  for (const window of MA_WINDOWS) {
    const line = chart.addSeries(LC.LineSeries, { ...QUIET_LINE, color: CHART_THEME.ma[window] });
    line.setData(movingAverage(data.candles, window));
    host.dataset["ma" + window] = String(line.data().length);
  }
  chart.timeScale().setVisibleLogicalRange(dailyVisibleRange(data.candles.length));
  // What is in view, once the library has laid it out: the first and last visible days and the
  // price scale's range, which follows the visible candles only.
  // The frame may come after the chart was removed (the view closed or redrew at once); the
  // library then throws, and there is nothing left to note.
  const noteView = () => {
    let range;
    let prices;
    try {
      range = chart.timeScale().getVisibleRange();
      prices = candles.priceScale().getVisibleRange();
    } catch (err) {
      return;
    }
    if (range) {
      host.dataset.visibleFrom = String(range.from);
      host.dataset.visibleTo = String(range.to);
    }
    if (prices) {
      host.dataset.priceLow = String(prices.from);
      host.dataset.priceHigh = String(prices.to);
    }
  };
  chart.timeScale().subscribeVisibleLogicalRangeChange(() => requestAnimationFrame(noteView));
  requestAnimationFrame(noteView);
  const markers = LC.createSeriesMarkers(candles, []);
  return {
    chart,
    setSignals(recent) {
      const list = signalMarkers(recent, data.candles);
      markers.setMarkers(list);
      host.dataset.markers = String(markers.markers().length);
      host.dataset.hits = String(list.filter((m) => m.shape === "arrowUp").length);
      host.dataset.marked = list.map((m) => m.id).join(" ");
    },
  };
}

// Draws the minute chart of `day` into `host`, with a marker at each alert minute.
export function drawMinuteChart(LC, host, data, alerts, day) {
  const chart = LC.createChart(host, baseChartOptions(true));
  const price = chart.addSeries(LC.LineSeries, {
    color: CHART_THEME.price,
    lineWidth: 2,
    priceLineVisible: false,
  });
  const average = chart.addSeries(LC.LineSeries, { ...QUIET_LINE, color: CHART_THEME.average });
  const volume = addVolumeSeries(LC, chart);
  const markers = LC.createSeriesMarkers(price, []);
  const show = (next, nextAlerts) => {
    price.setData(next.price);
    average.setData(next.average);
    volume.setData(next.volume);
    const list = alertMarkers(day, nextAlerts, next.price);
    markers.setMarkers(list);
    host.dataset.price = String(price.data().length);
    host.dataset.average = String(average.data().length);
    host.dataset.volume = String(volume.data().length);
    host.dataset.markers = String(markers.markers().length);
    host.dataset.markerShapes = list
      .map((m) => m.shape + "@" + m.position + ":" + m.text)
      .join(" ");
    host.dataset.lastMinute = next.price.length
      ? String(next.price[next.price.length - 1].time)
      : "";
    // A day is at most 241 minutes: the whole of it stays in view as it grows.
    chart.timeScale().fitContent();
  };
  show(data, alerts);
  // `update` draws later minutes of the same day (and alerts raised since) while the view is open.
  return { chart, update: show };
}
