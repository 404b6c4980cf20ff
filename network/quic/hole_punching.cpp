/*
 * Runs the sending and the waiting half of a hole punch as two coroutines that meet in one
 * PunchState. punch_dial_attempt starts punch_until_timeout, then sleeps on the signal until a
 * connection, an error or the time-out is recorded. The punching task writes its result before
 * notifying, and the waiter tests the fields again after every wake.
 */
#include "network/quic/hole_punching.hpp"

#include <sodium.h>

#include "base/log.hpp"
#include "network/quic/log.hpp"

namespace network::quic {
namespace asio = boost::asio;

PunchReceiver::~PunchReceiver() {
  if (!st_) return;  // moved from
  // Also covers a dial dropped halfway: the punching task sees the flag after its current wait and
  // ends.
  st_->receiver_done = true;
  st_->signal.notify();
}

asio::awaitable<void> punch_until_timeout(std::shared_ptr<PunchState> st, DupFd socket, UdpEndpoint remote,
                                          std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer t(ex);
  for (;;) {
    if (st->receiver_done) co_return;
    std::uint8_t packet[kPunchPacketSize];
    randombytes_buf(packet, sizeof packet);
    log()->trace("Sending random UDP packet to {}", endpoint_text(remote));
    auto sent = co_await send_datagram_to(socket.get(), base::BytesView(packet, sizeof packet), remote);
    // The flag is read again after each suspension, because the dial may have ended meanwhile and
    // would no longer read a result.
    if (st->receiver_done) co_return;
    if (!sent) {
      st->error = sent.error();
      st->signal.notify();
      co_return;
    }
    ++st->packets_sent;
    if (st->on_packet) st->on_packet(st->packets_sent);
    // randombytes_uniform excludes its bound, hence the + 1: 0 to 190 is added to 10, giving 10 to
    // 200 ms.
    auto gap = std::chrono::milliseconds(kPunchMinGapMs + static_cast<int>(randombytes_uniform(
                                                              static_cast<std::uint32_t>(kPunchMaxGapMs - kPunchMinGapMs + 1))));
    auto wake = std::chrono::steady_clock::now() + gap;
    // The last sleep is cut at the deadline: with 100 ms left and a gap of 150 ms it lasts 100 ms,
    // then the time-out is reported without another packet.
    bool last = wake >= deadline;
    t.expires_at(last ? deadline : wake);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->receiver_done) co_return;
    if (last) {
      st->timed_out = true;
      st->signal.notify();
      co_return;
    }
  }
}

asio::awaitable<base::Result<std::pair<p2p::PeerId, std::shared_ptr<QuicConnection>>, QuicTransportError>>
punch_dial_attempt(PunchReceiver receiver, DupFd socket, UdpEndpoint remote, p2p::PeerId expected,
                   std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto& st = receiver.state();
  // The task gets shared ownership of the state, since it can outlive this dial by one send or
  // sleep.
  asio::co_spawn(ex, punch_until_timeout(receiver.shared(), std::move(socket), remote, timeout), asio::detached);
  // The hand-over is looked at first: it wins over a time-out of the same instant.
  while (!st.handed && !st.error && !st.timed_out) co_await st.signal.wait();
  if (!st.handed) {
    if (st.error) co_return base::err(*st.error);
    co_return base::err(QuicTransportError::handshake_timed_out());
  }
  auto conn = std::move(st.handed);
  st.receiver_done = true;  // stop punching; the handshake has its own time-out
  auto r = co_await Connecting(conn).wait();
  if (r && r->first != expected) {
    log()->warn("expected inbound connection from socket_address to resolve to peer but got inbound peer "
                "(peer={} inbound_peer={} socket_address={})",
                expected.to_string(), r->first.to_string(), endpoint_text(remote));
  }
  co_return r;
}

}  // namespace network::quic
