#pragma once
// Swarm credential authorisation: a private model is served to a peer only
// on a valid membership credential issued by a swarm this provider owns, for
// that very peer, not revoked, not expired, granting the needed capability.
//
// The owned swarms come from the swarm record files ("*.json") of the swarms
// directory and are cached until the directory listing (stems, sizes,
// modification times) changes.
//
// Threading: checks run on pool workers. SwarmsDir's mutex guards the cache
// (listing and owned map); it is held while a rebuild reads the directory
// and again for the lookup and the credential checks. The listing compared
// against the cache is taken before the lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/src/provider/share_policy.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/credential.hpp"

namespace agent::provider {

// The refusal of a credential; display texts fixed.
struct SwarmAuthError {
  enum class Kind { kNoCredential, kNotOwned, kInvalid, kWrongSender, kMissingCapability };
  Kind kind = Kind::kNoCredential;
  std::string text;   // NotOwned: swarm key; Invalid: the credential error; WrongSender: derived id
  std::string text2;  // WrongSender: requester's id
  std::uint32_t need = 0, have = 0;  // MissingCapability
  std::string to_string() const;
  bool operator==(const SwarmAuthError&) const = default;
};

// One entry of the swarms directory.
struct DirFile {
  std::string stem;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  bool operator==(const DirFile&) const = default;
  auto operator<=>(const DirFile& o) const {
    if (auto c = stem <=> o.stem; c != 0) return c;
    if (auto c = size <=> o.size; c != 0) return c;
    auto t = [](const std::optional<FileTime>& m) {
      return m ? std::tuple<int, std::int64_t, std::int64_t>{1, m->sec, m->nsec} : std::tuple<int, std::int64_t, std::int64_t>{0, 0, 0};
    };
    return t(modified) <=> t(o.modified);
  }
};

// Entries whose extension is exactly `ext`, sorted by stem, size, time.
// Stems that are not UTF-8 and entries whose metadata cannot be read are
// left out; an unreadable directory gives the empty list.
std::vector<DirFile> list_files_by_extension(const std::filesystem::path& dir, std::string_view ext = "json");

// What the cache keeps of one swarm record file.
struct OwnedSwarmRecord {
  bool owner = false;
  std::string swarm_public_key;
  std::set<std::string> revoked;  // revoked member key texts
};
// Reads one record file's bytes; nothing when it cannot be parsed.
using SwarmRecordReader = std::function<std::optional<OwnedSwarmRecord>(base::BytesView)>;
// The reader of the swarm store's record files (swarms::swarm_record_from_json).
std::optional<OwnedSwarmRecord> read_swarm_record_file(base::BytesView bytes);

struct AuthorisedMember {
  std::string swarm_public_key;
  std::string member_public_key;
  bool operator==(const AuthorisedMember&) const = default;
};

class SwarmsDir {
 public:
  explicit SwarmsDir(std::filesystem::path dir, SwarmRecordReader reader = read_swarm_record_file)
      : dir_(std::move(dir)), reader_(std::move(reader)) {}

  base::Result<AuthorisedMember, SwarmAuthError> authorize(const std::optional<protocol::MembershipCredential>& cred,
                                                          std::string_view requester, std::uint32_t required,
                                                          std::uint64_t now_ms);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  const std::filesystem::path dir_;
  const SwarmRecordReader reader_;
  std::mutex mu_;  // guards listing_ and owned_
  std::optional<std::vector<DirFile>> listing_;
  std::map<std::string, std::set<std::string>> owned_;  // lower-case hex swarm key -> revoked
};

inline base::Result<AuthorisedMember, SwarmAuthError> authorize_swarm_credential(
    SwarmsDir& dir, const std::optional<protocol::MembershipCredential>& cred, std::string_view requester,
    std::uint32_t required, std::uint64_t now_ms) {
  return dir.authorize(cred, requester, required, now_ms);
}
inline base::Result<AuthorisedMember, SwarmAuthError> authorize_control_credential(
    SwarmsDir& dir, const std::optional<protocol::MembershipCredential>& cred, std::string_view requester,
    std::uint64_t now_ms) {
  return dir.authorize(cred, requester, protocol::CAP_CONTROL, now_ms);
}

}  // namespace agent::provider
