// The tracking history store (copy semantics, replacement, one critical section per update).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/intraday.h"
#include "engine/track_store.h"

namespace {

using vornitel::engine::TrackHistoryPoint;
using vornitel::engine::TrackStore;

TrackHistoryPoint point(std::string time, double price, double change_pct = 0) {
  TrackHistoryPoint p;
  p.time = std::move(time);
  p.price = price;
  p.volume = 1000;
  p.change_pct = change_pct;
  return p;
}

std::vector<std::string> times_of(const std::vector<TrackHistoryPoint>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) {
    out.push_back(p.time);
  }
  return out;
}

TEST(TrackStore, UnknownCodeReadsEmpty) {
  TrackStore store;
  EXPECT_TRUE(store.get("600519").empty());
}

TEST(TrackStore, SaveThenGetKeepsOrderAndUsesTheCodeExactly) {
  TrackStore store;
  store.save("600519", {point("09:30", 10.0), point("09:31", 10.1), point("09:32", 10.2)});
  const auto got = store.get("600519");
  EXPECT_EQ(times_of(got), (std::vector<std::string>{"09:30", "09:31", "09:32"}));
  EXPECT_DOUBLE_EQ(got[2].price, 10.2);
  EXPECT_TRUE(store.get("sh600519").empty()); // no prefixing, trimming or folding of the key
  EXPECT_TRUE(store.get(" 600519").empty());
}

TEST(TrackStore, SaveReplacesTheWholeListAndAnEmptyListEmptiesIt) {
  TrackStore store;
  store.save("000001", {point("09:30", 1), point("09:31", 2)});
  store.save("000001", {point("10:00", 3)});
  EXPECT_EQ(times_of(store.get("000001")), (std::vector<std::string>{"10:00"}));
  store.save("000001", {});
  EXPECT_TRUE(store.get("000001").empty());
}

TEST(TrackStore, ReturnedListIsTheCallersCopy) {
  TrackStore store;
  store.save("600000", {point("09:30", 10.0)});
  auto copy = store.get("600000");
  copy[0].time = "changed";
  copy[0].price = 99;
  copy.push_back(point("09:31", 11));
  const auto again = store.get("600000");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].time, "09:30");
  EXPECT_DOUBLE_EQ(again[0].price, 10.0);
}

TEST(TrackStore, ProcessWideStore) {
  const std::string code = "track_store_test:process-wide";
  EXPECT_TRUE(vornitel::engine::TRACK_STATE.get(code).empty());
  vornitel::engine::TRACK_STATE.save(code, {point("13:00", 5)});
  EXPECT_EQ(times_of(vornitel::engine::TRACK_STATE.get(code)), (std::vector<std::string>{"13:00"}));
}

// Many threads read, append and save the same code at once; the store must neither race (run
// under ThreadSanitizer) nor lose a sample to an overlapping read-append-save.
TEST(TrackStoreConcurrency, OverlappingUpdatesKeepEverySample) {
  TrackStore store;
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        store.update("600519", [&](std::vector<TrackHistoryPoint>& points) {
          points.push_back(point(std::to_string(t) + ":" + std::to_string(i), t * 1000.0 + i));
          return points.size();
        });
        // Plain reads and whole-list saves of other codes interleave with the updates.
        store.save("other" + std::to_string(t), store.get("600519"));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const auto all = store.get("600519");
  ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  // Each thread's samples appear in its own order.
  std::vector<int> next(THREADS, 0);
  for (const auto& p : all) {
    const int t = static_cast<int>(p.price) / 1000;
    const int i = static_cast<int>(p.price) % 1000;
    ASSERT_EQ(i, next[t]);
    ++next[t];
  }
}

// The same through the tracker: overlapping calls for one code, each with a new minute, all
// land in the history (up to the cap) instead of the later save replacing the earlier one.
TEST(TrackStoreConcurrency, OverlappingTrackCallsKeepEverySample) {
  TrackStore store;
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 15; // 90 samples, under the cap of 120
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const int minute = 9 * 60 + 30 + t * PER_THREAD + i;
        std::vector<vornitel::models::MinuteBar> bars;
        for (int k = 0; k < 10; ++k) {
          const int m = minute - 9 + k;
          char time[32];
          std::snprintf(time, sizeof time, "%02d:%02d", m / 60, m % 60);
          bars.push_back({time, 10.0 + 0.01 * k, 100, 1000});
        }
        const auto out =
            vornitel::engine::track_intraday(store, "000001", "", 10, "20261214", bars);
        EXPECT_EQ(out.stock.code, "000001");
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(store.get("000001").size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

} // namespace
