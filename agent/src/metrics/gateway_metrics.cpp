/*
 * Sorts latencies into fixed buckets and writes counters and histograms as Prometheus text.
 * observe_completion turns nanoseconds into seconds and feeds three histograms through
 * histogram_observe, which stores per-bucket counts and a sum in whole microseconds.
 * render_prometheus reads those atomics back, and render_histogram turns the separate bucket
 * counts into the cumulative ones the format requires.
 */
#include "agent/src/metrics/gateway_metrics.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace agent::metrics {
namespace {

// Shortest text that reads back to `v`, never with an exponent; whole values
// have no fraction ("1", "2.5", "0.05").
void write_plain(std::string& out, double v) {
  char buf[400];  // fixed notation of the largest double needs 309 digits
  // to_chars ignores the locale, so the decimal separator is a point whatever the process has set.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The help text is copied without escaping, so it must not contain a line break or a backslash.
void help_and_type(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

std::uint64_t saturating_micros(double seconds) {
  const double us = seconds * 1e6;
  // Written as a negation so that NaN also ends up as 0. Converting a double outside the range of
  // the integer type is undefined, which is why both ends are cut off before the cast.
  if (!(us > 0)) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (us >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(us);
}

}  // namespace

void histogram_observe(Histogram& h, double seconds) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  // Starts at the overflow slot, which stays chosen if no bound matches. The bounds ascend, so the
  // first match is the tightest: 0.25 lands in index 2 because bounds are inclusive, 0.3 in index
  // 3, and 31 in index 9.
  std::size_t bucket = kHistogramBounds.size();
  for (std::size_t i = 0; i < kHistogramBounds.size(); ++i) {
    if (seconds <= kHistogramBounds[i]) {
      bucket = i;
      break;
    }
  }
  // Three separate adds, so a render running between them can show a _count that differs briefly
  // from the +Inf bucket.
  h.buckets[bucket].fetch_add(1);
  h.sum_us.fetch_add(saturating_micros(seconds));  // unsigned: wraps
  h.count.fetch_add(1);
}

void render_counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  help_and_type(out, name, help, "counter");
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void render_histogram(std::string& out, const Histogram& h, std::string_view name, std::string_view help) {
  help_and_type(out, name, help, "histogram");
  // Stored counts of 2, 3 and 1 in the first three buckets are written as 2, 5 and 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kHistogramBounds.size(); ++i) {
    cumulative += h.buckets[i].load();
    out += name;
    out += "_bucket{le=\"";
    write_plain(out, kHistogramBounds[i]);
    out += "\"} ";
    out += std::to_string(cumulative);
    out += '\n';
  }
  // The +Inf line must cover every observation, so the overflow slot is added last, on top of all
  // bounded buckets.
  cumulative += h.buckets[kHistogramBounds.size()].load();
  out += name;
  out += "_bucket{le=\"+Inf\"} ";
  out += std::to_string(cumulative);
  out += '\n';
  out += name;
  out += "_sum ";
  // Back from microseconds to seconds: 250000 is written as 0.25.
  write_plain(out, static_cast<double>(h.sum_us.load()) / 1e6);
  out += '\n';
  out += name;
  out += "_count ";
  out += std::to_string(h.count.load());
  out += '\n';
}

void GatewayMetrics::observe_completion(std::uint64_t tokens, std::chrono::nanoseconds request_duration_ns,
                                        std::uint64_t discover_ns, std::uint64_t roundtrip_ns) {
  completions.fetch_add(1);
  completion_tokens.fetch_add(tokens);
  // Whole seconds and the remainder are converted separately and then added: 2,500,000,000 ns
  // becomes 2 + 0.5 = 2.5. A negative duration stays negative here and is set to 0 by
  // histogram_observe.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(request_duration_ns);
  const double secs = static_cast<double>(whole.count()) + static_cast<double>((request_duration_ns - whole).count()) / 1e9;
  histogram_observe(request_duration, secs);
  histogram_observe(discover, static_cast<double>(discover_ns) / 1e9);
  histogram_observe(proxy_roundtrip, static_cast<double>(roundtrip_ns) / 1e9);
}

std::string GatewayMetrics::render_prometheus() const {
  std::string out;
  out.reserve(4096);
  render_counter(out, "velthorne_chat_requests_total", "Chat-completion requests received.", chat_requests.load());
  render_counter(out, "velthorne_models_requests_total", "Model-list requests received.", models_requests.load());
  render_counter(out, "velthorne_completions_total", "Completions served successfully.", completions.load());
  render_counter(out, "velthorne_completion_errors_total", "Completions that failed.", completion_errors.load());
  render_counter(out, "velthorne_completion_tokens_total", "Completion tokens served.", completion_tokens.load());
  render_counter(out, "velthorne_rate_limited_total", "Requests shed by the ingress rate-limiter (429).",
                 rate_limited.load());
  render_histogram(out, request_duration, "velthorne_request_duration_seconds", "End-to-end completion wall time.");
  render_histogram(out, discover, "velthorne_discover_seconds", "Provider-discovery latency.");
  render_histogram(out, proxy_roundtrip, "velthorne_proxy_roundtrip_seconds", "Provider proxy round-trip latency.");
  return out;
}

}  // namespace agent::metrics
