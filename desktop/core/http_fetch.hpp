#pragma once
// Blocking HTTP GET over libsoup 3 for the updater. Builds its own session per
// call, so it may run on any thread that is not inside a GLib main loop
// dispatching that session (none is shared).
#include <string>

#include "base/result.hpp"

namespace desktop {

// The body of a 2xx answer; any other status, or a transport failure, is an
// error text.
base::Result<std::string, std::string> http_get(const std::string& url, unsigned timeout_secs = 30);

}  // namespace desktop
