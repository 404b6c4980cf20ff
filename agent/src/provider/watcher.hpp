#pragma once
// Two long-running provider threads beside the loop:
//  - the share-policy watcher: file-change events on the policy file's
//    folder trigger a refresh and, when the policy really changed, an
//    announce pass at once (the loop's idle checks remain the fallback);
//  - the economy status thread: every 2 s, each consumer's decayed credit
//    balance and the serve-rate cap the debt throttle applies to it.
//
// Threading: both hold a shared reference to the context. The watcher waits
// for the announce lock (the loop only tries it); the economy thread holds
// the credit mutex only while it computes the rows.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/provider/context.hpp"

namespace agent::provider {

// Ends at once for a policy without a file, with a "poll fallback" line
// when the watch cannot be set up, or when `stop` is requested.
void share_policy_watcher(const ContextPtr& ctx, std::stop_token stop = {});

// One consumer's published credit.
struct CreditRow {
  std::string libp2p_peer_id;
  double balance = 0;   // one decimal
  double rate_cap = 1;  // two decimals
  bool operator==(const CreditRow&) const = default;
};

// The rows of the credit map at `now_ms`, in the map's order.
std::vector<CreditRow> credit_rows(ProviderContext& ctx, std::uint64_t now_ms);

// Receives the role text and the rows of each pass; the start-up makes it
// publish the process's economy status.
using EconomyPublish = std::function<void(std::string_view role, std::vector<CreditRow> rows)>;

// Publishes at once, then every 2 s, until `stop` is requested.
void economy_status_loop(const ContextPtr& ctx, const EconomyPublish& publish, std::string role,
                         std::stop_token stop = {});

}  // namespace agent::provider
