#pragma once
// GatewayMetrics: the gateway's Prometheus counters and latency histograms,
// created once by the gateway and rendered by its GET /metrics.
//
// Thread-safe and lock-free: every field is an atomic, an observation is a
// few atomic adds, and rendering reads each atomic once, so an exposition
// taken during updates may mix values from slightly different moments.
//
//   metrics.chat_requests.fetch_add(1);
//   metrics.observe_completion(tokens, elapsed, discover_ns, roundtrip_ns);
//   reply(200, kPrometheusContentType, metrics.render_prometheus());
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::metrics {

inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4";

// Upper bounds in seconds, inclusive, shared by every histogram.
inline constexpr std::array<double, 9> kHistogramBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct Histogram {
  // One counter per bound plus the overflow; each counts only its own
  // observations (the exposition accumulates them).
  std::array<std::atomic<std::uint64_t>, kHistogramBounds.size() + 1> buckets{};
  std::atomic<std::uint64_t> sum_us{0};  // microseconds, wrapping
  std::atomic<std::uint64_t> count{0};
};

// A negative or NaN value counts as 0; above every bound goes to overflow.
void histogram_observe(Histogram& h, double seconds);

// Append the exposition lines (format 0.0.4) of one counter / histogram.
void render_counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value);
void render_histogram(std::string& out, const Histogram& h, std::string_view name, std::string_view help);

class GatewayMetrics {
 public:
  Histogram request_duration;  // end-to-end completion wall time
  Histogram discover;          // provider discovery
  Histogram proxy_roundtrip;   // provider proxy round trip

  std::atomic<std::uint64_t> chat_requests{0};
  std::atomic<std::uint64_t> models_requests{0};
  std::atomic<std::uint64_t> completions{0};
  std::atomic<std::uint64_t> completion_errors{0};
  std::atomic<std::uint64_t> completion_tokens{0};
  std::atomic<std::uint64_t> rate_limited{0};  // shed by the ingress limiter (429)

  // One successful completion: completions and completion_tokens, then the
  // three durations into their histograms.
  void observe_completion(std::uint64_t tokens, std::chrono::nanoseconds request_duration_ns,
                          std::uint64_t discover_ns, std::uint64_t roundtrip_ns);

  // The body of GET /metrics: the six counters, then the three histograms.
  std::string render_prometheus() const;
};

}  // namespace agent::metrics
