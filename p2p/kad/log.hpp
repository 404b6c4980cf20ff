#pragma once
// The logger of every file in this folder (one definition, so the files can
// also compile together in one batch).
#include "base/log.hpp"

namespace p2p::kad {

inline auto log() { return base::logger("p2p.kad"); }

}  // namespace p2p::kad
