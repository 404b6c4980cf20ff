#pragma once
// The routing cache: the addresses of the peers in the Kademlia routing
// table, saved to "routing_cache.json" beside the identity file so that a
// restarted node finds the network again without its bootstrap peers.
//
// Reading is lenient (a missing, unreadable or invalid file is a cold
// start, never an error) and bounded (file size, address count); relayed
// addresses are never written or read. Writing replaces the file through a
// "routing_cache.json.tmp" sibling and a rename. Blocking file access: the
// event loop runs these on a worker thread. Thread-safe (no shared state).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace network::routing_cache {

inline constexpr std::uint32_t kVersion = 1;

// One routing-table entry: a peer and the addresses known for it.
struct RoutingContact {
  p2p::PeerId peer;
  std::vector<p2p::Multiaddr> addrs;
  bool operator==(const RoutingContact&) const = default;
};

using CachedPair = std::pair<p2p::PeerId, p2p::Multiaddr>;

struct ReadLimits {
  std::size_t max_file_bytes = std::size_t{4} << 20;
  std::size_t max_pairs = 5120;  // a full table: 256 buckets × 20
};

// The pairs of the document in file order. Logs and returns what it could
// read (nothing for a file of another version or an invalid document).
std::vector<CachedPair> parse_routing_cache(std::string_view text, const std::filesystem::path& path,
                                            const ReadLimits& limits = {});
// Reads the file; missing: empty, silently; unreadable or too large: warned.
std::vector<CachedPair> load_routing_cache(const std::filesystem::path& path, const ReadLimits& limits = {});

// The pretty-printed document (two-space indentation) for the entries;
// relayed addresses left out, entries without an address left out.
std::string encode_routing_cache(const std::vector<RoutingContact>& entries);
// Writes the document atomically; the error's display text on failure.
base::Result<void, std::string> save_routing_cache(const std::vector<RoutingContact>& entries,
                                                   const std::filesystem::path& path);

std::filesystem::path temp_path_for(const std::filesystem::path& path);

}  // namespace network::routing_cache
