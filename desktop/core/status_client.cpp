/*
 * Fetches a JSON document from an agent's loopback status port over a plain socket, and folds the
 * gateway's counters into the provider's document. Requests carry the value of status_token, which
 * the supervisor also puts into each agent's environment, so both sides must take it from this one
 * function. A fetch connects, sends, reads until the peer closes and then parses, giving up with
 * an empty result at the first failure. The merge edits its document in place and is a template,
 * so both JSON types follow the same rules.
 */
#include "desktop/core/status_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/utf8.hpp"

namespace desktop {

const std::string& status_token() {
  static std::once_flag once;
  static std::string token;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no random source: nothing safe to hand out
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    // Two digits for each of the 16 bytes plus the terminating NUL make 33.
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    token = hex;
  });
  return token;
}

namespace {

// Closes the socket on every return path of the fetch. It must have one owner, since a copy would
// close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<Json> agent_status_get(std::uint16_t port, std::string_view path) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // The three seconds apply to each recv, not to the whole reply: a peer that keeps sending can
  // take longer in total.
  timeval tv{3, 0};
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

  // `Connection: close` matters because the read loop takes the peer's close as the end of the
  // reply. On a connection kept open it would run into the time-out and lose the answer.
  const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          status_token() + "\r\nConnection: close\r\n\r\n";
  for (std::size_t off = 0; off < req.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the desktop. A send may accept only part of the request, hence the offset.
    const ssize_t n = ::send(s.fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    off += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // including the receive time-out
    if (n == 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::utf8::valid(resp)) return std::nullopt;
  const auto end = resp.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  // Skips the four bytes of the blank line: a header end found at 120 puts the body at 124. The
  // last argument makes bad JSON a discarded value instead of an exception.
  Json doc = Json::parse(resp.begin() + static_cast<std::ptrdiff_t>(end + 4), resp.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

namespace {

template <typename J>
void merge_transfers(J& doc, const J& gw) {
  if (!doc.is_object()) return;
  auto t = doc.find("transfers");
  if (t == doc.end() || !(t->is_object() || t->is_null())) return;
  J& transfers = *t;
  if (gw.is_object()) {
    for (const char* key : {"requests_consumed", "tokens_consumed", "consumed_per_model"}) {
      auto g = gw.find(key);
      if (g == gw.end()) continue;
      // A null `transfers` becomes an object only when there is a counter to copy; a counter the
      // gateway lacks keeps the provider's value.
      if (transfers.is_null()) transfers = J::object();
      transfers[key] = *g;
    }
  }
  J recent = J::array();
  if (transfers.is_object()) {
    auto r = transfers.find("recent");
    if (r != transfers.end() && r->is_array())
      for (const auto& e : *r) recent.push_back(e);
  }
  if (gw.is_object()) {
    auto r = gw.find("recent");
    if (r != gw.end() && r->is_array())
      for (const auto& e : *r) recent.push_back(e);
  }
  // Entries without a usable time count as 0 and sort last: a missing `ts_ms`, -5 and 12.5 all
  // give 0.
  auto ts = [](const J& e) -> std::uint64_t {
    if (!e.is_object()) return 0;
    auto v = e.find("ts_ms");
    if (v == e.end()) return 0;
    if (v->is_number_unsigned()) return v->template get<std::uint64_t>();
    if (v->is_number_integer() && v->template get<std::int64_t>() >= 0) return v->template get<std::uint64_t>();
    return 0;
  };
  // Stability keeps provider entries ahead of gateway ones at equal times: provider 50, 20 and
  // gateway 50, 30 become provider 50, gateway 50, 30, 20.
  std::stable_sort(recent.begin(), recent.end(), [&](const J& a, const J& b) { return ts(a) > ts(b); });
  // Even without gateway data, a null `transfers` ends as an object with an empty `recent` list.
  if (transfers.is_null()) transfers = J::object();
  transfers["recent"] = std::move(recent);
}

}  // namespace

void merge_gateway_transfers(Json& doc, const Json& gw) { merge_transfers(doc, gw); }
void merge_gateway_transfers(nlohmann::json& doc, const nlohmann::json& gw) { merge_transfers(doc, gw); }

}  // namespace desktop
