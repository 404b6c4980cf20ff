#pragma once
// The redacted summary of a private swarm shown to the operator and the
// desktop application, and the key fingerprint text used in it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

enum class SwarmRole : std::uint8_t { Owner = 0, Member = 1 };

struct SwarmViewMember {
  std::string member_public_key;
  std::string fingerprint;
  std::string member_velthorne_peer_id;
  std::string label;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
};

struct SwarmView {
  std::string swarm_public_key;
  std::string fingerprint;
  std::string label;
  SwarmRole role = SwarmRole::Member;
  std::vector<SwarmViewMember> members;
  std::uint64_t member_count = 0;
  std::uint64_t revoked_count = 0;
  std::optional<std::uint64_t> credential_expires_at;
  bool member_can_control = false;
  std::optional<std::uint64_t> control_credential_expires_at;
  std::uint64_t created_at = 0;
};

// Appends the compact JSON object of one view.
void swarm_view_to_json(const SwarmView& view, std::string& out);
std::string swarm_view_text(const SwarmView& view);
// "[" views "," ... "]".
std::string swarm_views_text(const std::vector<SwarmView>& views);

// SHA-256 of the hex-decoded key, first 8 bytes as upper-case hex in four
// groups of four ("A1B2 C3D4 E5F6 0718"); "invalid-key" when not hex.
std::string key_fingerprint(std::string_view key_text);

}  // namespace protocol
