/*
 * Waits for one listener event and flattens it into an Inbound, running an incoming connection's
 * upgrade to its end first.
 */
#include "p2p/transport/transport.hpp"

namespace p2p {

boost::asio::awaitable<std::optional<Inbound>> accept(Listener& l) {
  auto e = co_await l.next();
  if (!e) co_return std::nullopt;
  Inbound in;
  if (auto* inc = std::get_if<listener_event::Incoming>(&*e)) {
    in.remote_addr = inc->remote_addr;
    // Moved because an awaitable can be awaited just once.
    auto up = co_await std::move(inc->upgrade);
    if (up) in.conn = std::move(*up);
    else in.error = std::move(up.error());
  } else if (auto* ch = std::get_if<listener_event::AddressesChanged>(&*e)) {
    in.addresses = std::move(ch->addrs);
  } else {
    in.error = std::get<listener_event::Error>(*e).error;
  }
  co_return in;
}

}  // namespace p2p
