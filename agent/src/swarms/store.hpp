#pragma once
// The private swarm store: one JSON file per swarm, named after its group
// public key, in the swarms directory. No index, cache or lock; every write
// replaces one whole file by rename. Records may hold the group secret, so
// files are 0600 and a directory we create is 0700.
// Functions are thread-compatible (they share nothing but the file system).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "protocol/src/credential.hpp"
#include "protocol/src/swarm_view.hpp"

namespace agent::swarms {

using protocol::SwarmRole;

struct MemberRecord {
  std::string member_public_key;
  std::string member_velthorne_peer_id;
  std::string label;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  bool operator==(const MemberRecord&) const = default;
};

struct SwarmRecord {
  std::uint32_t schema_version = 1;
  std::string swarm_public_key;
  std::string label;
  SwarmRole role = SwarmRole::Member;
  std::optional<std::string> group_secret_key;  // 64 hex; owner records only
  std::vector<MemberRecord> members;
  std::set<std::string> revoked;
  std::optional<protocol::MembershipCredential> credential;
  std::optional<protocol::MembershipCredential> control_credential;
  std::uint64_t created_at = 0;

  SwarmRecord() = default;
  SwarmRecord(const SwarmRecord&) = default;
  SwarmRecord(SwarmRecord&&) = default;
  SwarmRecord& operator=(const SwarmRecord&) = default;
  SwarmRecord& operator=(SwarmRecord&&) = default;
  ~SwarmRecord();  // wipes the group secret text
  bool operator==(const SwarmRecord&) const = default;
};

// Lower-case ASCII copy; keys are compared in this form.
std::string lower_ascii(std::string_view s);
// True for exactly 64 hex digits of either case.
bool is_key_hex(std::string_view s);

base::json::Res<SwarmRecord> swarm_record_from_json(std::string_view text);
// Pretty JSON (two-space indent, no final newline), keys in record order.
std::string swarm_record_to_json(const SwarmRecord& r);

base::Result<std::filesystem::path, base::Error> swarm_file_path(const std::filesystem::path& dir,
                                                                std::string_view key);
base::Result<std::optional<SwarmRecord>, base::Error> swarm_load(const std::filesystem::path& dir,
                                                                std::string_view key);
base::Result<void, base::Error> swarm_save(const std::filesystem::path& dir, const SwarmRecord& r);

std::optional<protocol::MembershipCredential> control_credential_of(const SwarmRecord& r);
protocol::SwarmView build_swarm_view(const SwarmRecord& r);
base::Result<std::vector<protocol::SwarmView>, base::Error> list_swarm_views(const std::filesystem::path& dir);

}  // namespace agent::swarms
