/*
 * Holds the discovery state and decides what to send and report, without touching sockets or
 * clocks. on_packet() answers queries through respond() and passes responses to learn(), which
 * records addresses with an expiry in peers_. on_timer() sends the periodic query and drops
 * expired addresses, and next_deadline() tells the driver when to call it. Results wait in two
 * queues that the driver empties with take_output() and take_event().
 */
#include "p2p/mdns/core.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/log.hpp"
#include "p2p/mdns/log.hpp"

namespace p2p::mdns {

namespace {

bool ends_with_service(std::string_view name) {
  // DNS names compare case-insensitively.
  if (name.size() < kServiceName.size()) return false;
  auto tail = name.substr(name.size() - kServiceName.size());
  // Only the received side is lowercased, so kServiceName has to stay lowercase. Callers also
  // compare lengths, which turns this suffix test into a match of the whole name.
  return std::equal(tail.begin(), tail.end(), kServiceName.begin(), kServiceName.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_ip4_only(const Multiaddr& a) { return !a.has(Proto::kIp6); }
}  // namespace

std::string random_peer_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(32, 'a');
  // Subtracting one leaves out the terminating NUL, so the index covers just the 36 letters and
  // digits.
  for (auto& c : s) c = kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return s;
}

// next_query_ starts at now, so the first on_timer() call sends a query without waiting an
// interval.
Core::Core(PeerId local, std::string peer_name, Settings s, TimePoint now)
    : local_(std::move(local)), name_(std::move(peer_name)), s_(s), next_query_(now) {}

void Core::query_now(TimePoint now) {
  outputs_.push_back(out::SendPacket{build(make_query())});
  next_query_ = now + s_.query_interval;
}

void Core::respond() {
  std::vector<std::string> texts;
  for (const auto& a : addrs_) {
    if (!s_.enable_ipv6 && !is_ip4_only(a)) continue;
    // The peer id is appended where absent, since learn() ignores addresses that do not carry one.
    Multiaddr full = a.peer_id() ? a : Multiaddr(a).push_p2p(local_);
    texts.push_back(full.to_string());
  }
  // With nothing to announce the query goes unanswered.
  if (texts.empty()) return;
  auto ttl = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(s_.ttl).count());
  auto packet = build(make_response(name_, texts, ttl));
  if (packet.size() > kMaxPacketSize) return;
  outputs_.push_back(out::SendPacket{std::move(packet)});
}

void Core::on_packet(base::BytesView bytes, TimePoint now) {
  auto p = parse(bytes);
  if (!p) {
    ++dropped_;
    log()->info("dropping mDNS packet of {} bytes: {}", bytes.size(), to_string(p.error()));
    return;
  }
  if (!p->response) {
    for (const auto& q : p->questions)
      if (q.type == static_cast<std::uint16_t>(RrType::kPtr) && ends_with_service(q.name) &&
          q.name.size() == kServiceName.size()) {
        respond();
        // One response covers the packet, however many matching questions it holds.
        break;
      }
    return;
  }
  learn(*p, now);
}

void Core::learn(const Packet& p, TimePoint now) {
  std::vector<const ResourceRecord*> all;
  for (const auto& r : p.answers) all.push_back(&r);
  for (const auto& r : p.additionals) all.push_back(&r);
  for (const auto* ptr : all) {
    if (ptr->type != static_cast<std::uint16_t>(RrType::kPtr) || ptr->name.size() != kServiceName.size() ||
        !ends_with_service(ptr->name))
      continue;
    // Collected per PTR record, so one response may announce several peers, each set with its own
    // TTL.
    std::map<PeerId, std::vector<Multiaddr>> found;
    std::uint32_t ttl = ptr->ttl;
    for (const auto* txt : all) {
      if (txt->type != static_cast<std::uint16_t>(RrType::kTxt) || txt->name != ptr->ptr) continue;
      // The shortest TTL of the PTR and its matching TXT records applies, later capped by the
      // setting: 300 and 120 seconds with a cap of 360 give 120.
      ttl = std::min(ttl, txt->ttl);
      for (const auto& s : txt->txt) {
        if (s.rfind("dnsaddr=", 0) != 0) continue;
        auto a = Multiaddr::parse(std::string_view(s).substr(8));
        if (!a) continue;
        auto id = a->peer_id();
        // Multicast loopback returns this node's own announcements, which are skipped here.
        if (!id || *id == local_) continue;
        if (!s_.enable_ipv6 && !is_ip4_only(*a)) continue;
        found[*id].push_back(a->without_peer_id());
      }
    }
    auto life = std::min<std::chrono::milliseconds>(std::chrono::seconds(ttl), s_.ttl);
    for (auto& [peer, addrs] : found) {
      auto& known = peers_[peer];
      std::vector<Multiaddr> fresh;
      for (auto& a : addrs) {
        auto it = std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.addr == a; });
        if (it != known.end()) {
          // The expiry is overwritten, not only extended. A TTL of 0 sets it to now, so the next
          // on_timer() reports the address as expired.
          it->expires = now + life;
        } else {
          known.push_back({a, now + life});
          // Only addresses not already known are reported, so repeated announcements refresh
          // silently, and a duplicate within one packet is listed once.
          fresh.push_back(a);
        }
      }
      if (!fresh.empty()) events_.push_back(event::Discovered{peer, fresh});
    }
  }
}

void Core::on_timer(TimePoint now) {
  if (now >= next_query_) query_now(now);
  for (auto it = peers_.begin(); it != peers_.end();) {
    std::vector<Multiaddr> gone;
    auto& list = it->second;
    for (auto k = list.begin(); k != list.end();) {
      if (k->expires <= now) {
        gone.push_back(k->addr);
        k = list.erase(k);
      } else {
        ++k;
      }
    }
    // One event per peer gathers all addresses lost in this pass; it has to be queued before the
    // peer's map entry is erased.
    if (!gone.empty()) events_.push_back(event::Expired{it->first, gone});
    it = list.empty() ? peers_.erase(it) : std::next(it);
  }
}

// Never empty, because the next query is always scheduled. on_timer() treats a time equal to now
// as due, so waking exactly at the deadline is enough.
std::optional<TimePoint> Core::next_deadline() const {
  TimePoint t = next_query_;
  for (const auto& [p, list] : peers_)
    for (const auto& k : list) t = std::min(t, k.expires);
  return t;
}

std::optional<Output> Core::take_output() { return outputs_.take(); }

std::optional<Event> Core::take_event() { return events_.take(); }

// Returns copies, including addresses past their expiry that on_timer() has not yet removed.
std::vector<std::pair<PeerId, std::vector<Multiaddr>>> Core::discovered() const {
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> out;
  for (const auto& [p, list] : peers_) {
    std::vector<Multiaddr> a;
    for (const auto& k : list) a.push_back(k.addr);
    out.emplace_back(p, a);
  }
  return out;
}

}  // namespace p2p::mdns
