// fuzz-deps: velthorne_network velthorne_p2p velthorne_base
// The routing-cache file, which anything with access to the data folder
// may have written. The input is the file's content. Reading never fails,
// keeps file order, never yields a relayed address and stops at the pair
// limit (a smaller limit gives a prefix of the same pairs); the file is also
// read from disk under a size limit. What reads writes back to a document
// that reads to the same pairs and writes to the same text again.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "base/log.hpp"
#include "fuzz/check.hpp"
#include "network/src/routing_cache/routing_cache.hpp"

namespace {

namespace rc = network::routing_cache;

constexpr std::size_t kSmallPairs = 4;
constexpr std::size_t kFileLimit = 2048;

// An in-memory file that the loader reads through its /proc path. The log
// lines are formatted (their arguments come from the file) and dropped.
struct Fixture {
  Fixture() {
    auto l = base::logger("network.routing_cache");
    l->sinks().clear();
    l->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::trace);
    fd = memfd_create("routing_cache.json", 0);
    FUZZ_CHECK(fd >= 0);
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  int fd = -1;
  std::string path;
};

bool same_pairs(const std::vector<rc::CachedPair>& a, const std::vector<rc::CachedPair>& b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto pairs = rc::parse_routing_cache(text, "routing_cache.json");
  for (const auto& [peer, addr] : pairs) {
    FUZZ_CHECK(addr.to_string().find("/p2p-circuit") == std::string::npos);
    FUZZ_CHECK(!addr.has(p2p::Proto::kP2pCircuit));
  }
  rc::ReadLimits small;
  small.max_pairs = kSmallPairs;
  const auto few = rc::parse_routing_cache(text, "routing_cache.json", small);
  FUZZ_CHECK(few.size() == std::min(pairs.size(), kSmallPairs));
  FUZZ_CHECK(std::equal(few.begin(), few.end(), pairs.begin()));

  // From disk: over the size limit nothing, otherwise what the text gives.
  FUZZ_CHECK(ftruncate(f.fd, 0) == 0);
  FUZZ_CHECK(pwrite(f.fd, data, size, 0) == static_cast<ssize_t>(size));
  rc::ReadLimits sized;
  sized.max_file_bytes = kFileLimit;
  const auto loaded = rc::load_routing_cache(f.path, sized);
  FUZZ_CHECK(same_pairs(loaded, size > kFileLimit ? std::vector<rc::CachedPair>{} : pairs));

  // Written back: consecutive pairs of one peer are one entry, as saved.
  std::vector<rc::RoutingContact> entries;
  for (const auto& [peer, addr] : pairs) {
    if (entries.empty() || entries.back().peer != peer) entries.push_back({peer, {}});
    entries.back().addrs.push_back(addr);
  }
  const std::string once = rc::encode_routing_cache(entries);
  const auto again = rc::parse_routing_cache(once, "routing_cache.json");
  FUZZ_CHECK(same_pairs(again, pairs));
  std::vector<rc::RoutingContact> entries_again;
  for (const auto& [peer, addr] : again) {
    if (entries_again.empty() || entries_again.back().peer != peer) entries_again.push_back({peer, {}});
    entries_again.back().addrs.push_back(addr);
  }
  FUZZ_CHECK(rc::encode_routing_cache(entries_again) == once);
  return 0;
}
