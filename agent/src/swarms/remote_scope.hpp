#pragma once
// `swarm remote-scope`: a control device tells one of the owner's provider
// rigs to change how far it shares one model. The command is signed with
// this node's identity (the key the control credential was issued to) and
// sent as one proxy request (kind byte 0x15) through a short-lived node;
// the rig's acknowledgement is the action's result.
// Functions are thread-compatible; run_remote_scope blocks its caller.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "network/src/handle/handle.hpp"
#include "protocol/src/remote_scope.hpp"

namespace agent::swarms {

inline constexpr std::uint8_t kRemoteScopeSetKind = 0x15;

// Trimmed and lower-cased: "global", "private" or "device"; otherwise
// "invalid --scope '{}' (expected global|private|device)".
base::Result<std::string, base::Error> parse_scope(std::string_view text);

// The credential that grants control on `swarm`: "no swarm {} on this node",
// "no control credential stored for swarm {} (enroll a control device: ...)".
base::Result<protocol::MembershipCredential, base::Error> load_control_credential(const std::filesystem::path& dir,
                                                                                  std::string_view swarm);

// The signed command (schema 1; the signing text takes the swarm key from
// the credential). "sign command: {}" when signing fails.
base::Result<protocol::RemoteScopeSet, base::Error> remote_scope_command(std::string_view model_id,
                                                                         std::string_view scope,
                                                                         std::uint64_t issued_at_ms,
                                                                         const protocol::MembershipCredential& credential,
                                                                         const network::NodeIdentity& identity);

// 0x15 followed by the command's compact JSON.
base::Bytes remote_scope_payload(const protocol::RemoteScopeSet& command);

// The rig's reply as the action prints it: "applied: {model} -> {scope}";
// "rig refused: {}" or "unexpected reply from rig: {}" otherwise.
base::Result<std::string, base::Error> remote_scope_outcome(base::BytesView reply);

// Whether the rig had no room for the command just now: a refusal with the
// text "provider overloaded, retry", or (from earlier rigs) that text as the
// one Error frame of a buffered body. Such a command was not looked at; the
// same command may be sent again.
bool remote_scope_overloaded(base::BytesView reply);
// Tries of one command while the rig answers that it is overloaded, and the
// pause before each further one.
inline constexpr int kRemoteScopeTries = 4;
inline constexpr std::chrono::milliseconds kRemoteScopeRetryPause{1000};

struct RemoteScopeArgs {
  std::filesystem::path swarms_dir;
  std::filesystem::path identity_path;
  std::string swarm, provider, model, scope;  // as given; trimmed here
  std::uint64_t timeout_secs = 30;
  std::uint64_t now_ms = 0;
  // How long the fresh node gets to find its peers before the command goes.
  std::chrono::milliseconds settle{5000};
  std::chrono::milliseconds retry_pause = kRemoteScopeRetryPause;  // tests shorten it
};

// Starts the node once every local check has passed; its error passes through.
using StartNodeFn = std::function<base::Result<network::NodeHandle, base::Error>()>;

// The whole action: checks, signing, the node, the "node up — …; dialing rig"
// line on `err`, the exchange, and the "applied: …" text to print.
base::Result<std::string, base::Error> run_remote_scope(const RemoteScopeArgs& args, const StartNodeFn& start_node,
                                                        std::ostream& err);

}  // namespace agent::swarms
