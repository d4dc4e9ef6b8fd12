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

// One marker per signal of the analysis on a drawn day: the level's colour, an arrow when a
// volume spike confirmed it (hit), a dot when none did (miss). No text: a year can hold a
// signal on most days, and the shapes stay readable where words would pile up.
export function signalMarkers(recent, candles) {
  const days = new Set(candles.map((c) => c.time));
  const markers = [];
  for (const signal of Array.isArray(recent) ? recent : []) {
    if (signal === null || typeof signal !== "object" || !days.has(signal.date)) {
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

// Markers at the alert minutes ({minute: "HH:MM", level}), each on the drawn minute at or just
// before it (a minute without trades has no bar of its own). Minutes outside the drawn ones
// get none.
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
    markers.push({
      time: point.time,
      position: "aboveBar",
      shape: "arrowDown",
      color: CHART_THEME.level[alert.level] || CHART_THEME.level.L1,
      text: alert.level || "L1",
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
  const volume = addVolumeSeries(LC, chart);
  volume.setData(data.volumes);
  host.dataset.candles = String(candles.data().length);
  host.dataset.volume = String(volume.data().length);
  for (const window of MA_WINDOWS) {
    const line = chart.addSeries(LC.LineSeries, { ...QUIET_LINE, color: CHART_THEME.ma[window] });
    line.setData(movingAverage(data.candles, window));
    host.dataset["ma" + window] = String(line.data().length);
  }
  chart.timeScale().fitContent();
  const markers = LC.createSeriesMarkers(candles, []);
  return {
    chart,
    setSignals(recent) {
      const list = signalMarkers(recent, data.candles);
      markers.setMarkers(list);
      host.dataset.markers = String(markers.markers().length);
      host.dataset.hits = String(list.filter((m) => m.shape === "arrowUp").length);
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
  price.setData(data.price);
  const average = chart.addSeries(LC.LineSeries, { ...QUIET_LINE, color: CHART_THEME.average });
  average.setData(data.average);
  const volume = addVolumeSeries(LC, chart);
  volume.setData(data.volume);
  const markers = LC.createSeriesMarkers(price, alertMarkers(day, alerts, data.price));
  chart.timeScale().fitContent();
  host.dataset.price = String(price.data().length);
  host.dataset.average = String(average.data().length);
  host.dataset.volume = String(volume.data().length);
  host.dataset.markers = String(markers.markers().length);
  return { chart };
}
