/*
 * Writes swarm summaries as compact JSON and derives short fingerprints from key texts. The
 * single-view and list functions both append through swarm_view_to_json, so an object reads the
 * same alone or in an array. Absent optional times appear as null, which keeps the set of keys
 * constant.
 */
#include "protocol/src/swarm_view.hpp"

#include "base/hex.hpp"
#include "protocol/src/sig.hpp"
#include "protocol/src/wire.hpp"

namespace protocol {

void swarm_view_to_json(const SwarmView& v, std::string& out) {
  JsonObject o(out);
  o.str("swarm_public_key", v.swarm_public_key)
      .str("fingerprint", v.fingerprint)
      .str("label", v.label)
      .str("role", v.role == SwarmRole::Owner ? "owner" : "member");
  // m is the same string that o writes to, so no entry may be added through o until the closing
  // bracket is in place.
  std::string& m = o.key("members");
  m.push_back('[');
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    if (i) m.push_back(',');
    const auto& mem = v.members[i];
    JsonObject e(m);
    e.str("member_public_key", mem.member_public_key)
        .str("fingerprint", mem.fingerprint)
        .str("member_velthorne_peer_id", mem.member_velthorne_peer_id)
        .str("label", mem.label)
        .u64("issued_at", mem.issued_at)
        .u64("expires_at", mem.expires_at);
    e.close();
  }
  m.push_back(']');
  // The count comes from its own field, not from members.size(), so the two can differ.
  o.u64("member_count", v.member_count)
      .u64("revoked_count", v.revoked_count)
      .opt_u64("credential_expires_at", v.credential_expires_at)
      .boolean("member_can_control", v.member_can_control)
      .opt_u64("control_credential_expires_at", v.control_credential_expires_at)
      .u64("created_at", v.created_at);
  // JsonObject has no destructor that writes the brace; without this call the object stays open.
  o.close();
}

std::string swarm_view_text(const SwarmView& view) {
  std::string out;
  out.reserve(128);
  swarm_view_to_json(view, out);
  return out;
}

std::string swarm_views_text(const std::vector<SwarmView>& views) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i) out.push_back(',');
    swarm_view_to_json(views[i], out);
  }
  out.push_back(']');
  return out;
}

std::string key_fingerprint(std::string_view key_text) {
  auto bytes = base::hex_decode(key_text);
  if (!bytes) return "invalid-key";
  const auto digest = sha256(*bytes);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // A space before bytes 2, 4 and 6 gives four groups, 19 characters in all.
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out.push_back(kHex[digest[static_cast<std::size_t>(i)] >> 4]);
    out.push_back(kHex[digest[static_cast<std::size_t>(i)] & 0xF]);
  }
  return out;
}

}  // namespace protocol
