// Fixed constants of the page. Frozen at load, members included, so nothing can change them at
// run time. The desktop shell rewrites the AUTH_BASE line when it serves this file, so that line
// keeps exactly its one-line form.
export const APP_CONFIG = Object.freeze({
  AUTH_BASE: "https://auth.vornitel.example",
  APP_ID: "vornitel",
  MONITOR: Object.freeze({
    DEFAULT_INTERVAL_SEC: 60,
    MIN_INTERVAL_SEC: 10,
    MAX_INTERVAL_SEC: 3600,
    COMPARE_WINDOW_MIN: 30,
    MAX_HISTORY_ENTRIES: 200,
    PAGE_SIZE: 10,
  }),
  // Only a preset's name and hint drive behaviour: the native half owns the real thresholds and
  // receives just the name. The numbers here describe the presets to the user.
  PRESETS: Object.freeze({
    loose: Object.freeze({
      label: "宽松模式",
      score_threshold: 40.0,
      major_spike_ratio: 1.5,
      level_l1: 1.5,
      level_l2: 2.5,
      level_l3: 4.0,
      hint: "宽松模式：量比 1.5x 起报，4x 以上为爆量，适合日内频繁波段盯盘",
    }),
    balanced: Object.freeze({
      label: "平衡模式",
      score_threshold: 45.0,
      major_spike_ratio: 2.0,
      level_l1: 2.0,
      level_l2: 3.5,
      level_l3: 5.0,
      hint: "平衡模式：量比 2x 起报，5x 以上为爆量，有效兼顾灵敏度与噪音过滤",
    }),
    strict: Object.freeze({
      label: "严格模式",
      score_threshold: 55.0,
      major_spike_ratio: 2.5,
      level_l1: 2.5,
      level_l2: 4.0,
      level_l3: 6.0,
      hint: "严格模式：量比 2.5x 起报，6x 以上为爆量，仅聚焦主升浪强庄大单",
    }),
  }),
});
