// Agent and gateway metrics: the recent list's bound, restoring from the
// ledger, per-model averages, histogram bucketing and the exposition text
// (checked by promtool when it is installed), the transfers document, and
// counts under concurrent writers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/src/metrics/gateway_metrics.hpp"
#include "agent/tests/fakes/files.hpp"

namespace agent::metrics {
namespace VELTHORNE_UNITY_ID {

TEST(AgentMetrics, RecentListKeepsTheNewest250) {
  AgentMetrics m;
  // The index serves as the timestamp, so the entry that was pushed out can be told: 251 events
  // with times 0 to 250 leave 250 down to 1.
  for (std::uint64_t i = 0; i < 251; ++i) m.record_event(i, kEventServed, "m", "peer", i);
  const auto s = m.metrics_snapshot();
  ASSERT_EQ(s.recent.size(), 250u);
  EXPECT_EQ(s.recent.front().ts_ms, 250u);  // last recorded is first
  EXPECT_EQ(s.recent.back().ts_ms, 1u);     // the first one recorded is gone
}

TEST(AgentMetrics, RestoreTakesTheFirst250RowsAndSetsTheTotals) {
  AgentMetrics m;
  // Fills the list and the totals first, so the checks below can tell replacing from adding: a
  // restore that added would give 1,000,007 tokens served and keep the "old" row.
  m.record_event(99, kEventUsed, "old", "x", 1);
  m.tokens_served = 1'000'000;
  m.tokens_consumed = 1'000'000;
  m.receipts_ledgered = 1'000'000;
  std::vector<protocol::LedgerRow> rows;
  for (std::uint64_t i = 0; i < 300; ++i) {
    // Only the exact text "served" is served; anything else was used.
    const char* kinds[] = {"served", "used", "Served", "served "};
    // The timestamps rise with the index, yet row 0 must come out first. The restore keeps the
    // order it is given and does not sort by time, so a caller that wants the newest first has to
    // pass the rows that way.
    rows.push_back({kinds[i % 4], "model-" + std::to_string(i), "peer-" + std::to_string(i), 1000 + i, i});
  }
  // Rows 250 to 299 do not fit and are dropped from the end. The three numbers are tokens served,
  // tokens consumed and receipts, in that order.
  m.restore_recent_events(rows, 7, 8, 9);
  const auto s = m.metrics_snapshot();
  ASSERT_EQ(s.recent.size(), 250u);
  for (std::size_t i = 0; i < 250; ++i) {
    EXPECT_EQ(s.recent[i].model, rows[i].model);
    EXPECT_EQ(s.recent[i].counterparty, rows[i].counterparty);
    EXPECT_EQ(s.recent[i].ts_ms, rows[i].ts_ms);
    EXPECT_EQ(s.recent[i].tokens, rows[i].tokens);
    EXPECT_EQ(s.recent[i].kind, i % 4 == 0 ? "served" : "used") << i;
  }
  EXPECT_EQ(s.tokens_served, 7u);
  EXPECT_EQ(s.tokens_consumed, 8u);
  EXPECT_EQ(s.receipts_ledgered, 9u);
}

TEST(AgentMetrics, ServeAndConsumeRows) {
  AgentMetrics m;
  // The arguments are model, tokens, success and rate.
  m.record_serve("a", 10, true, 10.04);
  m.record_serve("a", 5, false, 0);  // no rate: counts in the divisor only
  m.record_serve("b", 1, true, 3.26);
  m.record_consumed("c", 40);
  m.record_consumed("c", 2);
  const auto s = m.metrics_snapshot();
  EXPECT_EQ(s.requests_served, 3u);
  EXPECT_EQ(s.serve_errors, 1u);
  // The failed request's 5 tokens count too: 10 + 5 + 1.
  EXPECT_EQ(s.tokens_served, 16u);
  EXPECT_EQ(s.requests_consumed, 2u);
  EXPECT_EQ(s.tokens_consumed, 42u);
  // The stats hold requests, tokens, the sum of rates and their average. The sum stays unrounded
  // at 10.04, while the average is 10.04 / 2 = 5.02, rounded to 5.0.
  EXPECT_EQ(s.per_model.at("a"), (ModelStats{2, 15, 10.04, 5.0}));
  EXPECT_EQ(s.per_model.at("b").avg_native_tps, 3.3);  // one decimal
  EXPECT_EQ(s.consumed_per_model.at("c"), (ModelStats{2, 42, 0, 0}));
  // Served and consumed models are kept in separate maps, so using a peer's model adds no row to
  // the served one.
  EXPECT_EQ(s.per_model.count("c"), 0u);
}

TEST(AgentMetrics, ShareStatusStartsInListMode) {
  AgentMetrics m;
  EXPECT_EQ(m.share_status_snapshot(), (ShareStatus{{}, {}, true}));
  // Publishing replaces the whole status, including the flag that starts as true.
  m.publish_share_status({{"x"}, {"x/1/int4/abc"}, false});
  EXPECT_EQ(m.share_status_snapshot(), (ShareStatus{{"x"}, {"x/1/int4/abc"}, false}));
}

TEST(AgentMetrics, TransfersDocument) {
  AgentMetrics m;
  // Compared as exact text, so the order of the keys is part of the contract. Empty maps and an
  // empty list are still written.
  EXPECT_EQ(metrics_economy_json(m.metrics_snapshot()),
            "{\"requests_served\":0,\"tokens_served\":0,\"serve_errors\":0,\"aup_refusals\":0,"
            "\"swarm_refusals\":0,\"receipts_ledgered\":0,\"requests_consumed\":0,\"tokens_consumed\":0,"
            "\"per_model\":{},\"consumed_per_model\":{},\"recent\":[]}");
  // The quote in the model name checks the escaping in both places where it appears, as an object
  // key and as a value in the recent list.
  m.record_serve("q\"m", 3, true, 2.0);
  m.record_consumed("u", 4);
  m.aup_refusals += 2;
  // Recording an event only adds to the recent list. The totals come from the record_serve and
  // record_consumed calls, which is why tokens_served stays 3 and does not become 6.
  m.record_event(5, kEventServed, "q\"m", "p1", 3);
  m.record_event(6, kEventUsed, "u", "p2", 4);
  EXPECT_EQ(metrics_economy_json(m.metrics_snapshot()),
            "{\"requests_served\":1,\"tokens_served\":3,\"serve_errors\":0,\"aup_refusals\":2,"
            "\"swarm_refusals\":0,\"receipts_ledgered\":0,\"requests_consumed\":1,\"tokens_consumed\":4,"
            "\"per_model\":{\"q\\\"m\":{\"requests\":1,\"tokens\":3,\"avg_native_tps\":2.0}},"
            "\"consumed_per_model\":{\"u\":{\"requests\":1,\"tokens\":4,\"avg_native_tps\":0.0}},"
            "\"recent\":[{\"ts_ms\":6,\"kind\":\"used\",\"model\":\"u\",\"counterparty\":\"p2\",\"tokens\":4},"
            "{\"ts_ms\":5,\"kind\":\"served\",\"model\":\"q\\\"m\",\"counterparty\":\"p1\",\"tokens\":3}]}");
  // A non-finite rate is written as null.
  MetricsSnapshot s;
  // The value is set directly on a snapshot. JSON has no way to write infinity, so a bare number
  // would make the whole document unreadable.
  s.per_model["inf"] = ModelStats{1, 1, 0, std::numeric_limits<double>::infinity()};
  EXPECT_NE(metrics_economy_json(s).find("\"inf\":{\"requests\":1,\"tokens\":1,\"avg_native_tps\":null}"),
            std::string::npos);
}

TEST(AgentMetrics, ConcurrentWritersLoseNothing) {
  AgentMetrics m;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the metrics
    // object is shared by reference and outlives the threads, which are joined below.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every tenth call is a failure: 200 in each thread, 1,600 of the 16,000 in all. Half of
        // the threads write to each model, so both rows are contended.
        m.record_serve(t % 2 ? "odd" : "even", 1, i % 10 != 0, 1.0);
        m.record_consumed("c", 2);
        // Events and snapshots are mixed in with the counting, so that reads of the maps and the
        // list overlap with writes to them.
        m.record_event(static_cast<std::uint64_t>(i), kEventUsed, "c", "p", 2);
        (void)m.metrics_snapshot();
      }
    });
  }
  for (auto& t : ts) t.join();
  const auto s = m.metrics_snapshot();
  EXPECT_EQ(s.requests_served, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(s.serve_errors, std::uint64_t{kThreads * kEach / 10});
  EXPECT_EQ(s.per_model.at("odd").requests + s.per_model.at("even").requests, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(s.consumed_per_model.at("c").tokens, std::uint64_t{2 * kThreads * kEach});
  EXPECT_EQ(s.recent.size(), kRecentEvents);
}

// Loads the atomics one after another, so the result is a consistent picture only when nobody is
// observing at the same time.
std::vector<std::uint64_t> buckets_of(const Histogram& h) {
  std::vector<std::uint64_t> out;
  for (const auto& b : h.buckets) out.push_back(b.load());
  return out;
}

TEST(Histogram, Bucketing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A bound belongs to its own bucket: 0.05 falls in bucket 0 and 0.050001 in bucket 1. Above the
  // last bound, 30, comes bucket 9. Negative values and NaN are counted as zero in bucket 0, so
  // they cannot spoil the sum, and a value too large for the microsecond sum is held at the
  // maximum.
  struct Case {
    double v;
    std::size_t bucket;
    std::uint64_t sum_us;
  } cases[] = {
      {0.0, 0, 0},         {0.05, 0, 50000},         {0.050001, 1, 50001},  {1.0, 4, 1000000},
      {30.0, 8, 30000000}, {30.000001, 9, 30000001}, {-2.0, 0, 0},          {nan, 0, 0},
      {1e300, 9, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    Histogram h;
    histogram_observe(h, c.v);
    // One slot more than there are bounds, for the values above the last one. Comparing all slots
    // shows that an observation raises a single bucket; the running totals are made only when the
    // text is rendered.
    std::vector<std::uint64_t> want(kHistogramBounds.size() + 1, 0);
    want[c.bucket] = 1;
    EXPECT_EQ(buckets_of(h), want) << c.v;
    EXPECT_EQ(h.sum_us.load(), c.sum_us) << c.v;
    EXPECT_EQ(h.count.load(), 1u) << c.v;
  }
}

TEST(Histogram, ExpositionText) {
  Histogram h;
  std::string empty;
  render_histogram(empty, h, "x_seconds", "Some help.");
  EXPECT_EQ(empty,
            "# HELP x_seconds Some help.\n# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.05\"} 0\nx_seconds_bucket{le=\"0.1\"} 0\nx_seconds_bucket{le=\"0.25\"} 0\n"
            "x_seconds_bucket{le=\"0.5\"} 0\nx_seconds_bucket{le=\"1\"} 0\nx_seconds_bucket{le=\"2.5\"} 0\n"
            "x_seconds_bucket{le=\"5\"} 0\nx_seconds_bucket{le=\"10\"} 0\nx_seconds_bucket{le=\"30\"} 0\n"
            "x_seconds_bucket{le=\"+Inf\"} 0\nx_seconds_sum 0\nx_seconds_count 0\n");
  // The three values land in the buckets for 0.05, 0.5 and above 30. The text is cumulative, so
  // the lines read 1 up to 0.25, then 2 from 0.5 to 30, then 3 at +Inf, which has to equal the
  // count.
  histogram_observe(h, 0.01);
  histogram_observe(h, 0.3);
  histogram_observe(h, 30.000001);
  std::string out;
  render_histogram(out, h, "x_seconds", "Some help.");
  EXPECT_NE(out.find("x_seconds_bucket{le=\"0.25\"} 1\nx_seconds_bucket{le=\"0.5\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("x_seconds_bucket{le=\"30\"} 2\nx_seconds_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
  // The sum is kept in whole microseconds and written in seconds: 10,000 + 300,000 + 30,000,001
  // gives 30.310001.
  EXPECT_NE(out.find("x_seconds_sum 30.310001\nx_seconds_count 3\n"), std::string::npos);
  std::string c;
  render_counter(c, "n_total", "Things.", 42);
  EXPECT_EQ(c, "# HELP n_total Things.\n# TYPE n_total counter\nn_total 42\n");
}

TEST(GatewayMetrics, ObserveCompletionFillsCountersAndHistograms) {
  GatewayMetrics g;
  // The request time is a chrono duration, but the last two arguments are plain nanosecond counts:
  // 40,000,000 is 0.04 s. Swapping them would still compile; the bucket checks below would catch
  // it.
  g.observe_completion(17, std::chrono::seconds(2) + std::chrono::milliseconds(500), 40'000'000, 600'000'000);
  EXPECT_EQ(g.completions.load(), 1u);
  EXPECT_EQ(g.completion_tokens.load(), 17u);
  // 2.5 s lies exactly on a bound and so stays in that bucket, index 5, and does not move up to
  // the next.
  EXPECT_EQ(g.request_duration.buckets[5].load(), 1u);  // 2.5 s
  EXPECT_EQ(g.request_duration.sum_us.load(), 2'500'000u);
  EXPECT_EQ(g.discover.buckets[0].load(), 1u);          // 0.04 s
  EXPECT_EQ(g.proxy_roundtrip.buckets[4].load(), 1u);   // 0.6 s
}

// promtool reads the exposition from standard input; exit 0 when it parses
// and lints clean.
TEST(GatewayMetrics, ExpositionPassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  GatewayMetrics g;
  g.chat_requests += 3;
  g.models_requests += 1;
  g.completion_errors += 1;
  g.rate_limited += 2;
  g.observe_completion(100, std::chrono::milliseconds(1200), 3'000'000, 900'000'000);
  // 45 s and 44 s are above the highest bound, so they show up only in the +Inf lines.
  g.observe_completion(5, std::chrono::seconds(45), 0, 44'000'000'000);
  const std::string text = g.render_prometheus();
  // The newline at the end of each text pins the whole number: without it, a count of 30 would
  // also match 3.
  for (const char* name : {"velthorne_chat_requests_total 3\n", "velthorne_models_requests_total 1\n",
                           "velthorne_completions_total 2\n", "velthorne_completion_errors_total 1\n",
                           "velthorne_completion_tokens_total 105\n", "velthorne_rate_limited_total 2\n",
                           "velthorne_request_duration_seconds_count 2\n", "velthorne_discover_seconds_count 2\n",
                           "velthorne_proxy_roundtrip_seconds_bucket{le=\"+Inf\"} 2\n"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  fakes::TempDir dir("metrics");
  const auto path = dir.path / "metrics.txt";
  const auto report = dir.path / "promtool.out";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the text to disk; promtool opens the file by its path and must find all of
    // it.
    std::fclose(f);
  }
  // Standard output is redirected first and the error stream then joined to it, so the report
  // holds both.
  const std::string cmd = "promtool check metrics < '" + path.string() + "' > '" + report.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  // system() returns a wait status. The exit code in it means something only if the shell ended
  // normally.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0) << fakes::read_file(report) << "\n" << text;
  EXPECT_EQ(fakes::read_file(report), "");  // no lint findings either
  // A broken exposition is refused, so the check above can fail.
  {
    // Overwrites the same file, so the unchanged command can run again. The label set is never
    // closed.
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("# TYPE x counter\nx{le=\"1\" 3\n", f);
    std::fclose(f);
  }
  const int bad = std::system(cmd.c_str());
  EXPECT_NE(WEXITSTATUS(bad), 0);
}

}  // namespace
}  // namespace agent::metrics
