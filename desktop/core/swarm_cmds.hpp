#pragma once
// The desktop's private-swarm commands, on the same swarms directory and
// record format as the agent's `swarm` subcommands (whose store and
// membership code they use): list, create, enrollment requests and their
// preview, approval, revocation, credential preview and acceptance, forget,
// and remote scope through a one-shot agent child.
//
// Threading: create, approve, revoke, accept and forget hold the swarm lock
// for their whole run; the others take none (records are replaced by rename).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/core/app_state.hpp"

namespace desktop {

inline constexpr std::uint64_t kDefaultMemberTtlSecs = 7776000;  // 90 days

using CmdResult = base::Result<Json, std::string>;

CmdResult list_swarms_cmd();
CmdResult create_swarm_cmd(AppState& state, std::string_view label);
CmdResult swarm_enroll_request_cmd(const std::optional<std::string>& swarm, std::string_view label,
                                   const std::optional<std::string>& role);
CmdResult preview_enroll_request_cmd(std::string_view request);
CmdResult swarm_approve_member_cmd(AppState& state, std::string_view swarm, std::string_view request,
                                   const std::optional<std::string>& control_request, std::string_view member_label,
                                   std::optional<std::uint64_t> ttl_secs, const std::optional<std::string>& grant);
CmdResult swarm_revoke_member_cmd(AppState& state, std::string_view swarm, std::string_view member);
CmdResult preview_swarm_credential_cmd(std::string_view credential);
CmdResult swarm_accept_credential_cmd(AppState& state, std::string_view credential,
                                      const std::optional<std::string>& control_credential,
                                      const std::optional<std::string>& label);
CmdResult forget_swarm_cmd(AppState& state, std::string_view swarm);
CmdResult swarm_remote_scope_cmd(AppState& state, std::string_view swarm, std::string_view provider,
                                 std::string_view model, std::string_view scope);

}  // namespace desktop
