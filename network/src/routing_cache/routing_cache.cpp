/*
 * Converts routing-table contacts to a JSON file and back. Saving drops relayed addresses, formats
 * the rest and replaces the file atomically. Loading checks the size, reads the file and hands the
 * text to the parser, which flattens the nodes into peer and address pairs. Failures while loading
 * are logged and give an empty list, whereas a failed save is returned to the caller.
 */
#include "network/src/routing_cache/routing_cache.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace network::routing_cache {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

spdlog::logger& log() {
  // The static holds the logger, so the returned reference stays valid.
  static const auto l = base::logger("network.routing_cache");
  return *l;
}

// Ids and addresses stay plain strings at this stage. They are parsed one by one later, so a bad
// entry costs only itself and not the whole document.
struct PersistedNode {
  std::string peer_id;
  std::vector<std::string> addrs;
};
struct PersistedRoutingTable {
  std::uint32_t version = 0;
  std::vector<PersistedNode> nodes;
};

const json::StructSpec<PersistedNode>& node_spec() {
  static const json::StructSpec<PersistedNode> spec{
      "PersistedNode",
      {
          {"peer_id", json::Presence::kRequired, [](json::Reader& r, PersistedNode& n) { return json::read_string(r, n.peer_id); }},
          {"addrs", json::Presence::kRequired,
           [](json::Reader& r, PersistedNode& n) { return json::read_seq(r, n.addrs, json::read_string); }},
      }};
  return spec;
}

const json::StructSpec<PersistedRoutingTable>& table_spec() {
  static const json::StructSpec<PersistedRoutingTable> spec{
      "PersistedRoutingTable",
      {
          {"version", json::Presence::kRequired,
           [](json::Reader& r, PersistedRoutingTable& t) { return json::read_u32(r, t.version); }},
          {"nodes", json::Presence::kRequired,
           [](json::Reader& r, PersistedRoutingTable& t) {
             return json::read_seq(r, t.nodes, [](json::Reader& rr, PersistedNode& n) { return json::read_struct(rr, node_spec(), n); });
           }},
      }};
  return spec;
}

// Looks for the marker anywhere in the text, so it works on addresses that have not been parsed.
bool relayed(std::string_view t) { return t.find("/p2p-circuit") != std::string_view::npos; }

}  // namespace

fs::path temp_path_for(const fs::path& path) { return base::temp_path_replace_extension(path, "json.tmp"); }

std::vector<CachedPair> parse_routing_cache(std::string_view text, const fs::path& path, const ReadLimits& limits) {
  auto doc = json::struct_from_json(text, table_spec());
  if (!doc) {
    log().warn("routing_cache: parse failed; ignoring cache e={} path={}", doc.error().to_string_with_path(), path.string());
    return {};
  }
  // Only an exact match is accepted; a newer version is dropped just like an older one.
  if (doc->version != kVersion) {
    log().warn("routing_cache: version mismatch; ignoring cache found={} expected={}", doc->version, kVersion);
    return {};
  }
  std::vector<CachedPair> out;
  for (const auto& node : doc->nodes) {
    auto peer = p2p::PeerId::parse(node.peer_id);
    if (!peer) {
      log().debug("routing_cache: skipping invalid peer_id e={} peer_id={}", peer.error().to_string(), node.peer_id);
      continue;
    }
    // One pair per address: a peer with three usable addresses gives three pairs with the same id.
    for (const auto& a : node.addrs) {
      if (relayed(a)) continue;
      auto ma = p2p::Multiaddr::parse(a);
      if (!ma) {
        log().debug("routing_cache: skipping invalid multiaddr e={} addr={}", ma.error().to_string(), a);
        continue;
      }
      // Checked after the address has parsed, so skipped entries do not count, and a file with
      // exactly max_pairs usable addresses gives no warning. The pairs gathered so far are kept.
      if (out.size() >= limits.max_pairs) {
        log().warn("routing_cache: more addresses than a routing table holds; the rest ignored kept={} path={}",
                   out.size(), path.string());
        return out;
      }
      out.emplace_back(*peer, std::move(*ma));
    }
  }
  return out;
}

std::vector<CachedPair> load_routing_cache(const fs::path& path, const ReadLimits& limits) {
  std::error_code ec;
  // The error_code form reports failure without throwing.
  const auto size = fs::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    log().warn("routing_cache: read failed; cold-starting routing table e={} path={}", ec.message(), path.string());
    return {};
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory. The default
  // limit is 4194304 bytes.
  if (size > limits.max_file_bytes) {
    log().warn("routing_cache: read failed; cold-starting routing table e=file of {} bytes exceeds {} bytes path={}",
               size, limits.max_file_bytes, path.string());
    return {};
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // errno is copied at once, since later calls may change it. The file can also have vanished
    // since it was measured, which again counts as a quiet cold start.
    const int e = errno;
    if (e == ENOENT) return {};
    log().warn("routing_cache: read failed; cold-starting routing table e={} path={}", std::strerror(e), path.string());
    return {};
  }
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have changed size since it was measured; take what was read.
  text.resize(static_cast<std::size_t>(f.gcount()));
  // A file that shrank sets only the eof and fail bits, not bad, so its shorter text goes on to
  // the parser. Bytes added after the measurement are not read.
  if (f.bad()) {
    log().warn("routing_cache: read failed; cold-starting routing table e={} path={}", std::strerror(errno), path.string());
    return {};
  }
  return parse_routing_cache(text, path, limits);
}

std::string encode_routing_cache(const std::vector<RoutingContact>& entries) {
  std::string out = "{\n  \"version\": " + std::to_string(kVersion) + ",\n  \"nodes\": [";
  bool first_node = true;
  for (const auto& e : entries) {
    // Addresses are filtered before anything is written for the node, so a peer with only relayed
    // addresses leaves neither an empty entry nor a stray comma.
    std::vector<std::string> addrs;
    for (const auto& a : e.addrs) {
      auto t = a.to_string();
      if (!relayed(t)) addrs.push_back(std::move(t));
    }
    if (addrs.empty()) continue;
    out += first_node ? "\n" : ",\n";
    // Cleared only once a node is really written; skipped entries before it do not count.
    first_node = false;
    out += "    {\n      \"peer_id\": ";
    json::write_string(out, e.peer.to_string());
    out += ",\n      \"addrs\": [";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      out += i ? ",\n        " : "\n        ";
      json::write_string(out, addrs[i]);
    }
    out += "\n      ]\n    }";
  }
  // With no nodes the array closes on the same line as [], otherwise the bracket gets its own
  // line.
  out += first_node ? "]\n}" : "\n  ]\n}";
  return out;
}

base::Result<void, std::string> save_routing_cache(const std::vector<RoutingContact>& entries, const fs::path& path) {
  const auto text = encode_routing_cache(entries);
  base::AtomicWriteOptions opts;
  opts.temp = temp_path_for(path);
  // text must outlive this call, as as_bytes only views it.
  auto w = base::write_file_atomic(path, base::as_bytes(text), opts);
  if (!w) return base::err(w.error().to_string());
  return {};
}

}  // namespace network::routing_cache
