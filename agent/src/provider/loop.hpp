#pragma once
// The provider loop: the provider's serve thread. It takes the inbound
// requests the node leaves on its shared proxy queue (waiting at most 500 ms
// for each), turns each into a work-pool job, and answers the pool's
// refusals itself. Between requests it sees to a changed share policy, a
// changed network, and the re-announce period; the re-announce itself runs
// on an upkeep worker, so a slow engine listing never holds up the polls the
// loop answers. It starts the share-policy watcher thread.
//
// Threading: runs on the caller's thread; the upkeep worker only tries the
// announce lock, so a slow announce in the watcher is never waited for.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "agent/src/provider/context.hpp"
#include "base/result.hpp"

namespace agent::provider {

// Runs until `stop` is requested — never, in the product. Error: the pool or
// the watcher thread could not be started ("failed to spawn thread: {}").
base::Result<void, std::string> provider_start(const ContextPtr& ctx, std::uint64_t reannounce_secs,
                                               std::size_t max_concurrency, std::stop_token stop = {});

}  // namespace agent::provider
