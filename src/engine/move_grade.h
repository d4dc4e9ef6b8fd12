// Grading of one observed move of a stock: which reason rows it raises, its trigger kinds, level
// and score. Pure: the watchlist monitor feeds it one stock's comparison, the market radar one
// row of a list snapshot, both through the same record.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornitel::engine {

// Trigger kinds, in the order an answer lists them.
inline constexpr const char* KIND_VOLUME = "volume";
inline constexpr const char* KIND_FAST_UP = "fast_up";
inline constexpr const char* KIND_FAST_DOWN = "fast_down";
inline constexpr const char* KIND_ACCEL_UP = "accel_up";
inline constexpr const char* KIND_ACCEL_DOWN = "accel_down";
inline constexpr const char* KIND_DROP_FROM_HIGH = "drop_from_high";

// The sensitivity presets as the monitor applies them. `sharp_sigmas` and `drop_daily_vols`
// only matter on the stock's own scale: a sharp move is that many of the stock's usual moves
// over the same span, a turn that many of its daily volatilities below the high.
struct MovePreset {
  const char* name;
  double burst_ratio; // 爆量 and level L3 from this volume ratio
  double surge_ratio; // 明显放量 and level L2 from this one
  double sharp_sigmas;
  double drop_daily_vols;
};

inline constexpr MovePreset MOVE_PRESETS[] = {
    {"loose",    4, 2.4, 3.8, 2.4},
    {"balanced", 5, 3.0, 4.5, 2.8},
    {"strict",   6, 3.6, 5.5, 3.2},
};

// The preset of that exact (case-sensitive) name; any other name, or none, is "balanced",
// the thresholds the monitor always had.
const MovePreset& move_preset(const std::optional<std::string>& name);

// Thresholds in percent (moves, turns) and percentage points (change difference), and in
// multiples of the day's average minute (volume ratio).
struct MoveThresholds {
  double burst_ratio = 5;
  double surge_ratio = 3;
  double quick_move = 0.8; // shown, raises nothing
  double sharp_move = 1.5;
  double acceleration = 1;
  double drop_from_high = 3;
  double l3_move = 2;
  double l2_move = 1;
  double l3_acceleration = 2;
  double l2_acceleration = 1;
  // Percent of move that scores like one percent on the fixed scale (1 on it).
  double score_unit = 1;
  bool stock_scale = false;
};

// Fixed thresholds (the preset sets the volume rows only) when either volatility is absent or
// not a positive number; otherwise every price threshold in the stock's own terms.
// `window_vol_pct`: one standard deviation of the stock's move over the span compared, percent;
// `daily_vol_pct`: its daily volatility, percent.
MoveThresholds move_thresholds(const MovePreset& preset, std::optional<double> window_vol_pct,
                               std::optional<double> daily_vol_pct);

// One observed move.
struct MoveInput {
  double vol_ratio = 0;     // newest minutes' largest volume over the day's average minute
  std::string surge_minute; // the minute of that volume, HH:MM
  double price_change = 0;  // percent since the base
  double change_diff = 0;   // day change minus the base's, percentage points
  double drop_from_high = 0;
  double day_change = 0;
  double total_amount = 0; // yuan
  double current_price = 0;
  std::string base_label; // HH:MM of the base
  std::string minute;     // HH:MM of now
  std::optional<std::string> preset;
  // Both present and positive: thresholds in the stock's own terms (see move_thresholds).
  std::optional<double> window_vol_pct;
  std::optional<double> daily_vol_pct;
};

struct MoveGrade {
  bool triggered = false;
  std::string level = "NONE";       // "L1".."L3" when triggered
  std::string level_label;          // its label when triggered
  double score = 0;                 // 0..100, one decimal
  std::string direction;            // "DOWN" for a falling (or unreadable) price change, else "UP"
  std::vector<std::string> reasons; // never empty
  std::vector<std::string> kinds;   // of the rows that set the trigger, in the fixed order
};

MoveGrade grade_move(const MoveInput& in);

// Fills each "{}" of `pattern` with the next slot, in order: the reason texts of the intraday
// tracking and of grade_move are written with it.
std::string fill_slots(std::string_view pattern, std::initializer_list<std::string_view> slots);

} // namespace vornitel::engine
