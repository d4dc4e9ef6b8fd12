// JSON form of the records that cross the bridge.
#include "models/models.h"

#include <cmath>

namespace vornitel::models {

// JSON has no NaN or infinity. Converting here makes the value null in the document itself, not
// just in the dumped text.
OrderedJson number_or_null(double x) {
  if (!std::isfinite(x)) {
    return nullptr;
  }
  return x;
}

namespace {

// Starting from an explicit array makes an empty list come out as [], where a default-constructed
// value would be null.
OrderedJson text_list(const std::vector<std::string>& texts) {
  OrderedJson out = OrderedJson::array();
  for (const auto& t : texts) {
    out.push_back(t);
  }
  return out;
}

// Null can mean two things here: the optional is empty, or it holds a double that is not finite.
// The compile-time branch is needed because number_or_null takes no string.
template <class T> OrderedJson optional_value(const std::optional<T>& v) {
  if (!v) {
    return nullptr;
  }
  if constexpr (std::is_same_v<T, double>) {
    return number_or_null(*v);
  } else {
    return *v;
  }
}

} // namespace

// Before anything triggers, a default record still writes every key: level is "NONE", the four
// optionals are null and reasons is [].
OrderedJson to_json(const LatestSignal& v) {
  OrderedJson j = OrderedJson::object();
  j["triggered"] = v.triggered;
  j["date"] = v.date;
  j["score"] = number_or_null(v.score);
  j["vol_ratio"] = number_or_null(v.vol_ratio);
  j["level"] = v.level;
  j["level_label"] = v.level_label;
  j["direction"] = optional_value(v.direction);
  j["change_pct"] = optional_value(v.change_pct);
  j["price_change"] = optional_value(v.price_change);
  j["drop_from_high"] = optional_value(v.drop_from_high);
  j["reasons"] = text_list(v.reasons);
  return j;
}

OrderedJson to_json(const AnalysisSummary& v) {
  OrderedJson j = OrderedJson::object();
  j["total_signals"] = v.total_signals;
  j["hit_signals"] = v.hit_signals;
  j["hit_rate"] = number_or_null(v.hit_rate);
  return j;
}

OrderedJson to_json(const RecentAlertItem& v) {
  OrderedJson j = OrderedJson::object();
  j["date"] = v.date;
  j["score"] = number_or_null(v.score);
  j["vol_ratio"] = number_or_null(v.vol_ratio);
  j["level"] = v.level;
  j["level_label"] = v.level_label;
  j["hit"] = v.hit;
  j["reasons"] = text_list(v.reasons);
  return j;
}

OrderedJson to_json(const StockRef& v) {
  OrderedJson j = OrderedJson::object();
  j["code"] = v.code;
  j["name"] = v.name;
  return j;
}

// Each part is written by its own overload, and `recent` goes through the vector template, so a
// new field in a part needs a change only in that part's writer.
OrderedJson to_json(const AnalysisResult& v) {
  OrderedJson j = OrderedJson::object();
  j["stock"] = to_json(v.stock);
  j["latest"] = to_json(v.latest);
  j["summary"] = to_json(v.summary);
  j["recent"] = to_json(v.recent);
  return j;
}

OrderedJson to_json(const StockItem& v) {
  OrderedJson j = OrderedJson::object();
  j["code"] = v.code;
  j["name"] = v.name;
  j["price"] = number_or_null(v.price);
  j["pct"] = number_or_null(v.pct);
  j["amount"] = number_or_null(v.amount);
  j["vol_ratio"] = number_or_null(v.vol_ratio);
  return j;
}

OrderedJson to_json(const AutoPickItem& v) {
  OrderedJson j = OrderedJson::object();
  j["code"] = v.code;
  j["name"] = v.name;
  j["score"] = number_or_null(v.score);
  j["vol_ratio"] = number_or_null(v.vol_ratio);
  j["reasons"] = text_list(v.reasons);
  j["latest_date"] = v.latest_date;
  return j;
}

// OrderedJson keeps insertion order, so the order of these assignments is the order of the output.
// A new key must go at its sorted place in every branch that writes it.
OrderedJson to_json(const TrackLatest& v) {
  OrderedJson j = OrderedJson::object();
  switch (v.outcome) {
  case TrackOutcome::TooLittleData:
    j["kinds"] = text_list(v.kinds);
    j["reasons"] = text_list(v.reasons);
    j["triggered"] = v.triggered;
    return j;
  // Nine of the twelve keys: change_pct, drop_from_high and price_change are left out rather than
  // written as null.
  case TrackOutcome::NothingToCompare:
    j["date"] = v.date;
    j["direction"] = v.direction;
    j["kinds"] = text_list(v.kinds);
    j["level"] = v.level;
    j["level_label"] = v.level_label;
    j["reasons"] = text_list(v.reasons);
    // An integer literal on purpose: it dumps as 0, whereas v.score would dump as 0.0.
    j["score"] = 0;
    j["triggered"] = v.triggered;
    j["vol_ratio"] = 0;
    return j;
  // Leaves the switch for the full object below; the other two outcomes have already returned.
  case TrackOutcome::Compared:
    break;
  }
  j["change_pct"] = number_or_null(v.change_pct);
  j["date"] = v.date;
  j["direction"] = v.direction;
  j["drop_from_high"] = number_or_null(v.drop_from_high);
  j["kinds"] = text_list(v.kinds);
  j["level"] = v.level;
  j["level_label"] = v.level_label;
  j["price_change"] = number_or_null(v.price_change);
  j["reasons"] = text_list(v.reasons);
  j["score"] = number_or_null(v.score);
  j["triggered"] = v.triggered;
  j["vol_ratio"] = number_or_null(v.vol_ratio);
  return j;
}

// Sorted keys again, so `latest` comes before `stock`, the reverse of AnalysisResult.
OrderedJson to_json(const TrackResult& v) {
  OrderedJson j = OrderedJson::object();
  j["latest"] = to_json(v.latest);
  j["stock"] = to_json(v.stock);
  return j;
}

} // namespace vornitel::models
