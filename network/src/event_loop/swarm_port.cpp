/*
 * Turns the events of the swarm's child behaviours into the event loop's own inputs, with one
 * `translate` overload per event type, so the type of the child's event picks the function. An
 * overload returns a vector because an event can yield no input (a gossipsub subscription to some
 * other topic), one, or two (a provider search that found peers and ended). The translations keep
 * no state and read only their argument. Events without a dedicated input are passed on as a debug
 * text or dropped. The other functions give insert results and request-response failures the texts
 * that reach the core.
 */
#include "network/src/event_loop/swarm_port.hpp"

#include "base/overloaded.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/settings.hpp"

namespace network::event_loop {

// Only writes the log line; leaving the loop unstarted is up to the caller.
void log_unusable_swarm() {
  log().error("event loop not started: the swarm's root behaviour is not the node's composition");
}

namespace detail {
namespace {
// Built with push_back so that the input is moved in: `return {i}` would go through an
// initializer_list, whose elements are const and can only be copied.
std::vector<SwarmInput> one(SwarmInput i) {
  std::vector<SwarmInput> v;
  v.push_back(std::move(i));
  return v;
}
}  // namespace

// The results are string literals, so the pointer stays valid and needs no owner. NodeSwarmPort
// puts this text into the outcome's detail for KadAddAddress.
const char* kad_insert_text(p2p::kad::InsertResult r) {
  switch (r) {
    case p2p::kad::InsertResult::kInserted: return "inserted";
    case p2p::kad::InsertResult::kUpdated: return "updated";
    case p2p::kad::InsertResult::kPending: return "pending";
    case p2p::kad::InsertResult::kFull: return "bucket full";
    case p2p::kad::InsertResult::kSelf: return "local peer";
  }
  // Reached only by a value outside the cases above. Leaving out a default label lets the compiler
  // warn when an enumerator is added without a text.
  return "unknown";
}

// The kinds get fixed names, while kIo wraps the library's own text: if to_string gives "x", the
// result is "Io(x)". A value outside the cases falls through to the plain library text.
std::string failure_name(p2p::reqresp::OutboundFailure f) {
  using F = p2p::reqresp::OutboundFailure;
  switch (f) {
    case F::kDialFailure: return "DialFailure";
    case F::kTimeout: return "Timeout";
    case F::kConnectionClosed: return "ConnectionClosed";
    case F::kUnsupportedProtocols: return "UnsupportedProtocols";
    case F::kIo: return std::string("Io(") + p2p::reqresp::to_string(f) + ")";
  }
  return p2p::reqresp::to_string(f);
}

std::string failure_name(p2p::reqresp::InboundFailure f) {
  using F = p2p::reqresp::InboundFailure;
  switch (f) {
    case F::kTimeout: return "Timeout";
    case F::kConnectionClosed: return "ConnectionClosed";
    // The stream limit has no name of its own here and is reported in the same "Io(...)" form as
    // kIo, so only the text in the brackets can tell the two apart.
    case F::kStreamLimit: return std::string("Io(") + p2p::reqresp::to_string(f) + ")";
    case F::kResponseOmission: return "ResponseOmission";
    case F::kIo: return std::string("Io(") + p2p::reqresp::to_string(f) + ")";
  }
  return p2p::reqresp::to_string(f);
}

// No generic handler is given to the visit, so a new alternative in the Kademlia event variant has
// to be handled here before the code compiles. Query ends that the core acts on get typed inputs;
// the others become a KadEvent that holds nothing but text.
std::vector<SwarmInput> translate(const p2p::kad::Event& e) {
  namespace ke = p2p::kad::event;
  // Copies the key's bytes unchanged into the text; nothing is escaped, so a key that is not
  // printable shows up raw.
  auto key_text = [](const base::Bytes& k) { return std::string(k.begin(), k.end()); };
  return std::visit(
      base::Overloaded{
          [](const ke::FindNodeDone& x) {
            return one(in::KadEvent{"FindNodeDone { id: " + std::to_string(x.id) + ", peers: " +
                                    std::to_string(x.peers.size()) + " }"});
          },
          [](const ke::BootstrapDone& x) {
            return one(in::KadEvent{"BootstrapDone { id: " + std::to_string(x.id) + ", peers: " +
                                    std::to_string(x.peers) + ", ok: " + (x.ok ? "true" : "false") + " }"});
          },
          [](const ke::GetValueDone& x) {
            // A lookup that found nothing still yields an input, with the value left as nullopt,
            // so the core learns that the query is over.
            std::optional<base::Bytes> v;
            if (x.record) v = x.record->value;
            return one(in::KadRecordFetched{x.id, x.key, std::move(v)});
          },
          [&](const ke::PutValueDone& x) {
            // The text is built for a success as well, so `x.ok` carries the result and not the
            // text. For key "abc" stored at 0 peers it reads "PutRecord { key: abc, stored_at: 0,
            // quorum: 1 }"; the quorum is a fixed part of the text.
            return one(in::KadPutDone{x.key, x.ok,
                                      "PutRecord { key: " + key_text(x.key) + ", stored_at: " +
                                          std::to_string(x.stored_at) + ", quorum: 1 }",
                                      x.asked});
          },
          [](const ke::GetProvidersDone& x) {
            std::vector<SwarmInput> v;
            std::vector<p2p::PeerId> ids;
            ids.reserve(x.providers.size());
            for (const auto& p : x.providers) ids.push_back(p.id);
            // The peers go out before the end of the query, so the core has them when the query
            // closes. Three providers give one KadProvidersFound with three ids and then
            // KadProvidersDone; no provider gives KadProvidersDone alone, never an empty find.
            if (!ids.empty()) v.push_back(in::KadProvidersFound{x.id, std::move(ids)});
            v.push_back(in::KadProvidersDone{x.id});
            return v;
          },
          [&](const ke::AddProviderDone& x) {
            // As with KadPutDone, the text is put together whatever the result, so "Timeout" means
            // something only when `x.ok` is false.
            return one(in::KadProvideDone{x.key, x.ok,
                                          "Timeout { key: " + key_text(x.key) + ", sent_to: " +
                                              std::to_string(x.sent_to) + " }",
                                          x.asked});
          },
          [](const ke::InboundPutValue& x) { return one(in::KadInboundPut{x.from, x.record.key, x.record.value}); },
          [](const ke::InboundAddProvider& x) {
            return one(in::KadInboundProvider{x.from, x.record.key, x.record.provider, x.record.addrs});
          },
          [](const ke::RoutingUpdated& x) { return one(in::KadRoutingUpdated{x.peer}); },
          [](const ke::InboundRefused& x) {
            return one(in::KadEvent{"InboundRefused { from: " + x.from.to_string() + ", reason: " + x.reason + " }"});
          },
      },
      e);
}

std::vector<SwarmInput> translate(const p2p::relay::ClientEvent& e) {
  namespace ce = p2p::relay::client_event;
  return std::visit(base::Overloaded{
                        [](const ce::ReservationAccepted& x) { return one(in::RelayReservationAccepted{x.relay}); },
                        [](const ce::ReservationFailed& x) {
                          return one(in::RelayReservationFailed{x.relay, p2p::relay::to_string(x.error)});
                        },
                        [](const ce::ReservationLost& x) {
                          // A lost reservation has no typed input, unlike a failed one: it reaches
                          // the core only as text, with the relay's id inside that text.
                          return one(in::Unhandled{"relay reservation at " + x.relay.to_string() + " lost"});
                        },
                        [](const ce::OutboundCircuitEstablished& x) { return one(in::RelayOutboundCircuit{x.relay}); },
                        [](const ce::InboundCircuitEstablished& x) { return one(in::RelayInboundCircuit{x.src}); },
                    },
                    e);
}

// Only a closed circuit fills the fields after the debug text; for the other events the closed
// source and the error stay empty.
std::vector<SwarmInput> translate(const p2p::relay::ServerEvent& e) {
  namespace se = p2p::relay::server_event;
  return std::visit(base::Overloaded{
                        [](const se::CircuitClosed& x) {
                          in::RelayServerEvent r;
                          r.debug = "CircuitClosed { id: " + std::to_string(x.id) + ", src: " + x.src.to_string() +
                                    ", dst: " + x.dst.to_string() + ", bytes: " + std::to_string(x.bytes) +
                                    ", reason: " + p2p::relay::to_string(x.reason) + " }";
                          r.closed_src = x.src;
                          // Only the two limits count as an error. A circuit closed for another
                          // reason leaves `error` unset, though the reason can still be read in
                          // `debug`.
                          if (x.reason == p2p::relay::CircuitCloseReason::kDataLimit) {
                            r.error = "Max circuit bytes reached";
                          } else if (x.reason == p2p::relay::CircuitCloseReason::kDurationLimit) {
                            r.error = p2p::relay::to_string(x.reason);
                          }
                          return one(std::move(r));
                        },
                        [](const se::ReservationAccepted& x) {
                          return one(in::RelayServerEvent{"ReservationAccepted { src: " + x.peer.to_string() + " }", {}, {}});
                        },
                        [](const se::ReservationDenied& x) {
                          return one(in::RelayServerEvent{"ReservationDenied { src: " + x.peer.to_string() + ", status: " +
                                                              p2p::relay::to_string(x.status) + " }",
                                                          {}, {}});
                        },
                        [](const se::ReservationExpired& x) {
                          return one(in::RelayServerEvent{"ReservationExpired { src: " + x.peer.to_string() + " }", {}, {}});
                        },
                        [](const se::CircuitAccepted& x) {
                          return one(in::RelayServerEvent{"CircuitAccepted { src: " + x.src.to_string() +
                                                              ", dst: " + x.dst.to_string() + " }",
                                                          {}, {}});
                        },
                        [](const se::CircuitDenied& x) {
                          return one(in::RelayServerEvent{"CircuitDenied { src: " + x.src.to_string() + ", status: " +
                                                              p2p::relay::to_string(x.status) + " }",
                                                          {}, {}});
                        },
                    },
                    e);
}

std::vector<SwarmInput> translate(const p2p::dcutr::Event& e) {
  namespace de = p2p::dcutr::event;
  return std::visit(base::Overloaded{
                        [](const de::UpgradeSucceeded& x) { return one(in::DcutrSucceeded{x.peer, x.direct}); },
                        [](const de::UpgradeFailed& x) { return one(in::DcutrFailed{x.peer, x.error}); },
                    },
                    e);
}

// A confirmed address carries true and an empty error, a rejected one false and a fixed text. A
// failed probe must not become an AutonatTested, since that input always states a verdict.
std::vector<SwarmInput> translate(const p2p::autonat::Event& e) {
  namespace ae = p2p::autonat::client_event;
  return std::visit(
      base::Overloaded{
          [](const ae::AddressConfirmed& x) { return one(in::AutonatTested{x.addr, x.server, true, {}}); },
          [](const ae::AddressRejected& x) {
            return one(in::AutonatTested{x.addr, x.server, false, "address not reachable"});
          },
          // The server could not test (it refused, the stream broke): no verdict on the address.
          [](const ae::ProbeFailed& x) {
            return one(in::Unhandled{"autonat probe of " + x.addr.to_string() + " failed: " +
                                     p2p::autonat::to_string(x.error)});
          },
      },
      e);
}

// A received and a pushed identify give the same input, so the core treats a later push like a
// first answer. The generic handler drops the remaining kinds, and it would drop a newly added
// alternative too, without a compile error.
std::vector<SwarmInput> translate(const p2p::identify::Event& e) {
  namespace ie = p2p::identify::event;
  return std::visit(
      base::Overloaded{
          [](const ie::Received& x) {
            return one(in::IdentifyReceived{x.peer, x.info.protocol_version, x.info.listen_addrs, x.info.observed_addr,
                                            x.info.protocols});
          },
          [](const ie::Pushed& x) {
            return one(in::IdentifyReceived{x.peer, x.info.protocol_version, x.info.listen_addrs, x.info.observed_addr,
                                            x.info.protocols});
          },
          [](const auto&) { return std::vector<SwarmInput>{}; },
      },
      e);
}

std::vector<SwarmInput> translate(const p2p::mdns::Event& e) {
  // Flattens one peer with many addresses into pairs: peer P with addresses A and B becomes (P,
  // A), (P, B). Without addresses the list is empty, but the input is still sent.
  auto pairs = [](const auto& x) {
    std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> v;
    for (const auto& a : x.addrs) v.emplace_back(x.peer, a);
    return v;
  };
  return std::visit(base::Overloaded{
                        [&](const p2p::mdns::event::Discovered& x) { return one(in::MdnsDiscovered{pairs(x)}); },
                        [&](const p2p::mdns::event::Expired& x) { return one(in::MdnsExpired{pairs(x)}); },
                    },
                    e);
}

std::vector<SwarmInput> translate(const p2p::gossipsub::Event& e) {
  if (auto* m = std::get_if<p2p::gossipsub::event::Message>(&e)) {
    // The event is const here, so the message data is copied into the input. The topic is not part
    // of the input.
    return one(in::GossipMessage{m->author, m->propagation_source, m->message.data});
  }
  // Only subscriptions to the events topic matter to the loop; a peer joining another topic yields
  // nothing.
  if (auto* s = std::get_if<p2p::gossipsub::event::Subscribed>(&e); s && s->topic == kEventsTopic) {
    return one(in::GossipPeerSubscribed{s->peer});
  }
  return {};
}

// Only failures are passed on; a successful ping yields no input.
std::vector<SwarmInput> translate(const p2p::ping::Event& e) {
  if (auto* f = std::get_if<p2p::ping::event::Failure>(&e)) return one(in::PingFailed{f->peer, f->error});
  return {};
}

// A failed mapping becomes text only, while the two gateway problems have inputs of their own,
// which carry no data.
std::vector<SwarmInput> translate(const p2p::upnp::Event& e) {
  namespace ue = p2p::upnp::event;
  return std::visit(base::Overloaded{
                        [](const ue::NewExternalAddr& x) { return one(in::UpnpMapped{x.addr}); },
                        [](const ue::ExpiredExternalAddr& x) { return one(in::UpnpExpired{x.addr}); },
                        [](const ue::GatewayNotFound&) { return one(in::UpnpNoGateway{}); },
                        [](const ue::NonRoutableGateway&) { return one(in::UpnpGatewayNated{}); },
                        [](const ue::MappingFailed& x) {
                          return one(in::Unhandled{"upnp mapping of " + x.listen_addr.to_string() + " failed: " + x.error});
                        },
                    },
                    e);
}

}  // namespace detail
}  // namespace network::event_loop
