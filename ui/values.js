// Small pure helpers shared by the page's modules: type checks of values that come from storage
// or the native half, their display text, and the local date.

export function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function isText(value) {
  return typeof value === "string";
}

export function isFiniteNumber(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// Text for a value that may be text or a number (settings fields), else "".
export function textOrEmpty(value) {
  return isText(value) || isFiniteNumber(value) ? String(value) : "";
}

export function joinReasons(reasons) {
  if (!Array.isArray(reasons) || reasons.length === 0) {
    return "-";
  }
  return reasons
    .slice(0, 3)
    .map((r) => (isText(r) ? r : ""))
    .join(" | ");
}

export function pad2(n) {
  return String(n).padStart(2, "0");
}

// The local date of `d` as YYYY-MM-DD.
export function localDate(d) {
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
}
