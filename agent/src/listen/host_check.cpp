/*
 * Parses the authority of a Host or Origin header into a normalised name and port and decides
 * whether it names this server. split_authority does the parsing for both sides:
 * parse_allowed_host uses it on the operator's names and HostPolicy::allowed on what a request
 * sends, so the two compare as plain strings. The constructor derives the names from the bound
 * endpoint once; refusal then runs allowed on each header present and returns the first refusal
 * text, Host before Origin.
 */
#include "agent/src/listen/host_check.hpp"

#include "agent/src/adapters/text_util.hpp"
#include "agent/src/listen/listener.hpp"

namespace agent::listen {

namespace asio = boost::asio;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// lower_prefix must already be in lower case: s alone is folded, so an upper-case letter in the
// prefix would match nothing.
bool iequals_prefix(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (lower(s[i]) != lower_prefix[i]) return false;
  }
  return true;
}

bool dns_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An IP literal in its usual text form ("[v6]" bracketed), or nothing.
std::optional<std::string> literal_text(std::string_view host) {
  boost::system::error_code ec;
  // A length above 2 keeps "[]" from being read as an address. The text is rebuilt from the parsed
  // address, so "[0:0:0:0:0:0:0:1]" comes out as "[::1]" and equals the name the constructor
  // stores.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return "[" + a.to_string() + "]";
  }
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return a.to_string();
}

// "name", "name:port", "[v6]" or "[v6]:port": the name in lower case (an
// IP literal in its usual form) and the port; nothing when it is none.
std::optional<HostName> split_authority(std::string_view a) {
  std::string_view host = a;
  std::optional<std::string_view> port;
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  // An IPv6 address without brackets ends here or at the port check: "::1" is cut at its first
  // colon, which leaves the host empty.
  if (host.empty()) return std::nullopt;
  HostName out;
  if (port) {
    // At most five digits keeps v at 99999 or below, so the sum cannot overflow before the range
    // test.
    if (port->empty() || port->size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(v);
  }
  if (auto lit = literal_text(host)) {
    out.name = std::move(*lit);
    return out;
  }
  out.name = ascii_lower(host);
  for (char c : out.name) {
    if (!dns_char(c)) return std::nullopt;
  }
  return out;
}

}  // namespace

base::Result<HostName, std::string> parse_allowed_host(std::string_view text) {
  auto h = split_authority(text);
  if (!h) return base::err(std::string(text));
  return std::move(*h);
}

HostPolicy::HostPolicy(const asio::ip::tcp::endpoint& bound, std::vector<HostName> extra)
    : port_(bound.port()), any_literal_(bound.address().is_unspecified()), extra_(std::move(extra)) {
  const auto& a = bound.address();
  // An unspecified bind has no one address to list, so literals are judged in allowed through
  // any_literal_.
  if (any_literal_) {
    names_ = {"localhost"};
  } else {
    names_ = {a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()};
    if (is_loopback(a)) {
      for (const char* n : {"127.0.0.1", "localhost", "[::1]"}) names_.emplace_back(n);
    }
  }
}

bool HostPolicy::allowed(std::string_view authority, std::optional<std::uint16_t> default_port) const {
  const auto h = split_authority(authority);
  if (!h) return false;
  const auto port = h->port ? h->port : default_port;
  const bool own_port = !port || *port == port_;
  for (const auto& n : names_) {
    if (n == h->name) return own_port;
  }
  if (any_literal_ && literal_text(h->name)) return own_port;
  for (const auto& e : extra_) {
    if (e.name == h->name && (!e.port || !port || *port == *e.port)) return true;
  }
  return false;
}

std::optional<std::string_view> HostPolicy::refusal(std::optional<std::string_view> host,
                                                    std::optional<std::string_view> origin) const {
  // Without a port a Host names the host alone (a browser gives the port
  // whenever it is not the scheme's own).
  if (host && !allowed(*host, std::nullopt)) return kHostRefusal;
  if (origin) {
    std::optional<std::uint16_t> default_port;
    std::string_view rest;
    if (iequals_prefix(*origin, "http://")) {
      default_port = 80;
      rest = origin->substr(7);
    } else if (iequals_prefix(*origin, "https://")) {
      default_port = 443;
      rest = origin->substr(8);
    } else {
      return kOriginRefusal;  // "null", and every scheme that is not the web's
    }
    if (!allowed(rest, default_port)) return kOriginRefusal;
  }
  return std::nullopt;
}

}  // namespace agent::listen
