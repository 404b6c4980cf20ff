#pragma once
// The logger of every file in this folder (one definition, so the files can
// also compile together in one batch).
#include "base/log.hpp"

namespace agent::consumer {

inline auto log() { return base::logger("velthorne_agent::consumer"); }

}  // namespace agent::consumer
