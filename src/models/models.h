// Plain value records exchanged between the market-data client, the engine and the page,
// and the JSON form of those that cross the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornitel::models {

using OrderedJson = nlohmann::ordered_json;

// One daily bar. A series is ordered oldest first.
struct OHLCV {
  std::string date;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
};

struct Signal {
  std::string date;
  std::uint64_t index = 0;
  double close = 0;
  double score = 0;
  double vol_ratio = 0;
  std::string level;
  std::string level_label;
  std::vector<std::string> reasons;
  bool hit = false;
  std::optional<std::string> hit_date;
};

struct LatestSignal {
  bool triggered = false;
  std::string date;
  double score = 0;
  double vol_ratio = 0;
  std::string level = "NONE";
  std::string level_label;
  std::optional<std::string> direction;
  std::optional<double> change_pct;
  std::optional<double> price_change;
  std::optional<double> drop_from_high;
  std::vector<std::string> reasons;
};

struct AnalysisSummary {
  std::uint64_t total_signals = 0;
  std::uint64_t hit_signals = 0;
  double hit_rate = 0;
};

struct RecentAlertItem {
  std::string date;
  double score = 0;
  double vol_ratio = 0;
  std::string level;
  std::string level_label;
  bool hit = false;
  std::vector<std::string> reasons;
};

struct StockRef {
  std::string code;
  std::string name;
};

struct AnalysisResult {
  StockRef stock;
  LatestSignal latest;
  AnalysisSummary summary;
  std::vector<RecentAlertItem> recent;
};

struct StockItem {
  std::string code;
  std::string name;
  double price = 0;
  double pct = 0;
  double amount = 0;
  double vol_ratio = 0;
};

struct AutoPickItem {
  std::string code;
  std::string name;
  double score = 0;
  double vol_ratio = 0;
  std::vector<std::string> reasons;
  std::string latest_date;
};

// One minute of today with positive volume; volume and amount are that minute's own.
struct MinuteBar {
  std::string time;
  double price = 0;
  double volume = 0;
  double amount = 0;
};

// One stored intraday tracking sample.
struct TrackHistoryPoint {
  std::string time;
  double price = 0;
  double volume = 0;
  double change_pct = 0;
  // Trading day named by the minute answer the sample came from (empty when it named none).
  // Internal: it keeps one day's samples from being compared with the next day's.
  std::string day;
};

// How far one intraday tracking call got; it decides which members its `latest` object has.
enum class TrackOutcome {
  TooLittleData,    // too few minute bars: `reasons` and `triggered` only
  NothingToCompare, // first sample of the day, or nothing new: fixed zeros and one reason
  Compared,         // compared with an earlier sample: every member
};

// The `latest` object of detect_track. Fields in the order of its JSON keys, which is ascending
// byte order (the page and the CLI's users see the object exactly so).
struct TrackLatest {
  TrackOutcome outcome = TrackOutcome::TooLittleData;
  double change_pct = 0;
  std::string date; // time of day of the newest minute bar, HH:MM
  std::string direction;
  double drop_from_high = 0;
  // Kinds of the reason rows that set `triggered` (volume, fast_up, fast_down, accel_up,
  // accel_down, drop_from_high), in that order, each once; empty otherwise.
  std::vector<std::string> kinds;
  std::string level = "NONE";
  std::string level_label;
  double price_change = 0;
  std::vector<std::string> reasons;
  double score = 0;
  bool triggered = false;
  double vol_ratio = 0;
};

// One detect_track answer.
struct TrackResult {
  TrackLatest latest;
  StockRef stock;
};

// JSON writers: keys in declared order, every key always present, absent optionals and
// non-finite numbers as null.
OrderedJson to_json(const LatestSignal& v);
OrderedJson to_json(const AnalysisSummary& v);
OrderedJson to_json(const RecentAlertItem& v);
OrderedJson to_json(const StockRef& v);
OrderedJson to_json(const AnalysisResult& v);
OrderedJson to_json(const StockItem& v);
OrderedJson to_json(const AutoPickItem& v);
// Members by outcome; a computed number is a float (0.0 stays 0.0), while the zeros of a call
// with nothing to compare are the integer 0.
OrderedJson to_json(const TrackLatest& v);
OrderedJson to_json(const TrackResult& v);

template <class T> OrderedJson to_json(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) {
    out.push_back(to_json(item));
  }
  return out;
}

// A finite number as itself, anything else as null.
OrderedJson number_or_null(double x);

// Compact text; invalid UTF-8 from outside is replaced rather than thrown on.
template <class J> std::string dump_compact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

} // namespace vornitel::models
