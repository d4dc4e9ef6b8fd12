// JSON form of the radar's answer: keys in declared order, every key always present.
#include "models/market.h"

namespace vornitel::models {

// Numbers that are not finite become null, while empty `kinds` and `reasons` stay empty arrays, so
// a reader can loop over them without a null check.
OrderedJson to_json(const MarketAlert& v) {
  OrderedJson j = OrderedJson::object();
  j["code"] = v.code;
  j["name"] = v.name;
  j["level"] = v.level;
  j["level_label"] = v.level_label;
  j["score"] = number_or_null(v.score);
  j["direction"] = v.direction;
  j["kinds"] = v.kinds;
  j["reasons"] = v.reasons;
  j["price"] = number_or_null(v.price);
  j["change_pct"] = number_or_null(v.change_pct);
  j["vol_ratio"] = number_or_null(v.vol_ratio);
  j["amount"] = number_or_null(v.amount);
  return j;
}

OrderedJson to_json(const MarketScanResult& v) {
  OrderedJson j = OrderedJson::object();
  j["date"] = v.date;
  j["time"] = v.time;
  j["total"] = v.total;
  j["scanned"] = v.scanned;
  j["failed_pages"] = v.failed_pages;
  // The vector template in models.h calls the MarketAlert writer for each element, keeping their
  // order; no alerts gives [].
  j["alerts"] = to_json(v.alerts);
  return j;
}

} // namespace vornitel::models
