#pragma once
// The logger of every file in this folder (one definition, so the files can
// also compile together in one batch).
#include "base/log.hpp"

namespace p2p::gossipsub {

inline auto log() { return base::logger("p2p.gossipsub"); }

}  // namespace p2p::gossipsub
