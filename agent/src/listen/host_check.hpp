#pragma once
// Which Host and Origin headers the agent's two HTTP servers (the gateway
// and the status endpoint) answer. A web page can rebind its own DNS name
// to this machine and then reach a loopback server from the user's
// browser; its requests still name the page's host in Host (and its origin
// in Origin), so a server that answers only requests naming itself is out
// of the page's reach. Clients that are not browsers (curl, the SDKs, the
// coding tools, the desktop) name the address they dialled and send no
// Origin.
//
// Allowed names: for a loopback bind 127.0.0.1, localhost and [::1]; for an
// unspecified bind (0.0.0.0, [::]) localhost and any IP literal (no
// rebinding gives a page an address for its name); else the bound address.
// A port, where given, must be the bound one. Names added for a reverse
// proxy ("api.example.com", or with a port "api.example.com:8443") match
// with any port, or with theirs. A request without Host is answered (no
// browser sends one); one with an Origin must name an allowed host, with the
// bound port or the extra name's; "null" and other schemes are refused.
//
// Thread-safety: a built HostPolicy is immutable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace agent::listen {

inline constexpr std::string_view kHostRefusal =
    "forbidden: the Host header does not name this server (a name for a proxy in front of it can be allowed with "
    "--allowed-host)";
inline constexpr std::string_view kOriginRefusal = "forbidden: requests from web pages of another origin are refused";

// A host name with an optional port, as --allowed-host takes it: a DNS name
// (letters, digits, "-", "."), an IPv4 literal, or a bracketed IPv6 one.
// Errors: the text that was not one.
struct HostName {
  std::string name;  // lower case; IPv6 with its brackets
  std::optional<std::uint16_t> port;
};
base::Result<HostName, std::string> parse_allowed_host(std::string_view text);

class HostPolicy {
 public:
  HostPolicy(const boost::asio::ip::tcp::endpoint& bound, std::vector<HostName> extra);

  // Nothing when the request may be answered, else the refusal's text.
  std::optional<std::string_view> refusal(std::optional<std::string_view> host,
                                          std::optional<std::string_view> origin) const;

 private:
  bool allowed(std::string_view authority, std::optional<std::uint16_t> default_port) const;

  std::uint16_t port_;
  bool any_literal_;
  std::vector<std::string> names_;  // lower case
  std::vector<HostName> extra_;
};

}  // namespace agent::listen
