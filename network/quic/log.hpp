#pragma once
// The logger of every file in this folder (one definition, so the files can
// also compile together in one batch).
#include "base/log.hpp"

namespace network::quic {

inline auto log() { return base::logger("network.quic"); }

}  // namespace network::quic
