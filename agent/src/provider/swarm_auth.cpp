/*
 * Decides whether a requester may use a private model, by checking its membership credential
 * against the swarms whose owner records lie in a directory. Each authorisation with a credential
 * lists the directory and rebuilds the cached map of owned swarms only if the listing changed. The
 * credential must then name an owned swarm, verify against that swarm's revoked set, carry a
 * required capability and belong to the requesting peer; the first check that fails determines the
 * error. One mutex guards the cached listing and map.
 */
#include "agent/src/provider/swarm_auth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "agent/src/swarms/store.hpp"
#include "base/utf8.hpp"
#include "protocol/src/conventions.hpp"

namespace agent::provider {
namespace {

std::string hex32(std::uint32_t v) {
  // The longest result, "0xffffffff", takes 11 bytes with its terminator; 10 gives "0xa".
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::optional<base::Bytes> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  base::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// A swarm key as the owned-swarm cache holds it: decoded and written again in
// lower case, so that any spelling of the same key finds it. Nothing for a
// text that is not a key.
std::optional<std::string> cache_key(std::string_view swarm_public_key) {
  auto key = protocol::parse_ed25519_public_key_hex(swarm_public_key);
  if (!key) return std::nullopt;
  return protocol::public_key_hex(*key);
}

}  // namespace

std::optional<OwnedSwarmRecord> read_swarm_record_file(base::BytesView bytes) {
  auto rec = swarms::swarm_record_from_json(base::as_chars(bytes));
  if (!rec) return std::nullopt;
  // Reduces the role to a single flag: any role other than Owner gives false, and authorize skips
  // such a record.
  return OwnedSwarmRecord{rec->role == protocol::SwarmRole::Owner, rec->swarm_public_key, rec->revoked};
}

// What `text` holds depends on the kind: the swarm key for kNotOwned, the reason for kInvalid, and
// the peer id derived from the credential for kWrongSender, where text2 is the actual requester.
std::string SwarmAuthError::to_string() const {
  switch (kind) {
    case Kind::kNoCredential:
      return "this model is private — a swarm membership credential is required";
    case Kind::kNotOwned:
      return "not authorised: credential is for a swarm this provider does not own (" + text + ")";
    case Kind::kInvalid:
      return "not authorised for this swarm: " + text;
    case Kind::kWrongSender:
      return "credential authorises " + text + " but the request came from " + text2;
    case Kind::kMissingCapability:
      return "credential lacks the required capability (need " + hex32(need) + ", have " + hex32(have) + ")";
  }
  return {};
}

std::vector<DirFile> list_files_by_extension(const std::filesystem::path& dir, std::string_view ext) {
  std::vector<DirFile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that cannot be opened counts as empty, which leaves authorize with no owned swarms
  // and every credential refused.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    const std::string e = p.extension().string();
    // `ext` comes without its dot: "json" has 4 characters and matches ".json" with 5. The length
    // test comes first, so substr never runs on an empty extension.
    if (e.size() != ext.size() + 1 || std::string_view(e).substr(1) != ext) continue;
    const std::string stem = p.stem().string();
    if (!base::utf8::valid(stem)) continue;
    struct stat st {};
    // A file that vanished since it was listed is left out.
    if (::stat(p.c_str(), &st) != 0) continue;
    out.push_back({stem, static_cast<std::uint64_t>(st.st_size),
                   FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)}});
  }
  // Directory order is unspecified; sorting lets two listings of an unchanged directory compare
  // equal and fixes which of two records for the same swarm comes later.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<AuthorisedMember, SwarmAuthError> SwarmsDir::authorize(
    const std::optional<protocol::MembershipCredential>& cred, std::string_view requester, std::uint32_t required,
    std::uint64_t now_ms) {
  using K = SwarmAuthError::Kind;
  if (!cred) return base::err(SwarmAuthError{K::kNoCredential, "", "", 0, 0});

  // Done before taking the lock, so concurrent calls do not wait for each other's directory scan.
  auto listing = list_files_by_extension(dir_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!listing_ || *listing_ != listing) {
      // Built aside and moved in as a whole, so swarms whose files are gone disappear from the
      // cache too.
      std::map<std::string, std::set<std::string>> owned;
      for (const auto& f : listing) {
        auto bytes = read_file(dir_ / (f.stem + ".json"));
        if (!bytes) continue;
        auto rec = reader_ ? reader_(*bytes) : std::nullopt;
        if (!rec || !rec->owner) continue;
        auto key = cache_key(rec->swarm_public_key);
        if (!key) continue;  // no credential can name it
        owned.insert_or_assign(std::move(*key), rec->revoked);  // a later file replaces
      }
      owned_ = std::move(owned);
      listing_ = std::move(listing);
    }
  }

  // Held until the return because `it` points into owned_, which another call could otherwise
  // replace during the checks.
  std::lock_guard<std::mutex> lock(mu_);
  const auto swarm = cache_key(cred->swarm_public_key);
  // A swarm key that does not parse is treated like an unknown swarm and ends in kNotOwned.
  auto it = swarm ? owned_.find(*swarm) : owned_.end();
  if (it == owned_.end()) return base::err(SwarmAuthError{K::kNotOwned, cred->swarm_public_key, "", 0, 0});
  auto verified = protocol::verify_membership_credential(*cred, now_ms, it->second);
  if (!verified) return base::err(SwarmAuthError{K::kInvalid, verified.error().to_string(), "", 0, 0});
  // One shared bit is enough: required 0x6 with effective 0x2 passes, 0x1 does not, and a required
  // value of 0 is always refused.
  if ((protocol::effective_capabilities(*cred) & required) == 0) {
    return base::err(SwarmAuthError{K::kMissingCapability, "", "", required, cred->capabilities});
  }
  auto key = protocol::parse_ed25519_public_key_hex(cred->member_public_key);
  if (!key) return base::err(SwarmAuthError{K::kInvalid, key.error().to_string(), "", 0, 0});
  const std::string derived = protocol::libp2p_peer_id_text(*key);
  // Ties the credential to its holder: presented by a peer with another id, it is refused even
  // though it verified. The comparison is on exact text, so the requester must be in the form
  // libp2p_peer_id_text writes.
  if (derived != requester) return base::err(SwarmAuthError{K::kWrongSender, derived, std::string(requester), 0, 0});
  // Both keys are returned in the credential's own spelling, not in the lower-case form used for
  // the lookup.
  return AuthorisedMember{cred->swarm_public_key, cred->member_public_key};
}

}  // namespace agent::provider
