#pragma once
// The logger of every file in this folder (one definition, so the files can
// also compile together in one batch).
#include "base/log.hpp"

namespace p2p::relay {

inline auto log() { return base::logger("p2p.relay"); }

}  // namespace p2p::relay
