#pragma once
// One QUIC v1 connection (ngtcp2 with GnuTLS and the libp2p TLS profile),
// driven by the endpoint that owns its UDP socket. The connection does no
// socket I/O: the endpoint hands it every datagram routed to it
// (`on_datagram`), and it sends through the endpoint's `send` hook. Its
// timer is its own asio timer by default (`ConnectionOptions::drive_timer`);
// a caller with a virtual clock turns that off and calls `on_timeout` at
// `deadline()`.
//
// To the swarm it is a `p2p::MuxedConnection` whose streams are
// `p2p::Stream`s, so QUIC connections look like every other transport's.
//
// Lifecycle: create (`connect` / `accept`) → the endpoint registers it →
// `start` (client) or `on_datagram` with the first Initial (server) →
// handshake (`Connecting`) → established → closing / draining → finished
// (`hooks.finished` once, after which it wants no more datagrams and has
// withdrawn every connection id it announced).
//
// Single-threaded: every call, hook and awaitable runs on the executor's
// thread. Hooks are called from inside on_datagram / on_timeout / start /
// stream operations, never from the factories; a hook must not destroy the
// connection synchronously (post the removal instead).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "network/quic/config.hpp"
#include "network/quic/error.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/stream.hpp"

struct ngtcp2_conn;
struct ngtcp2_crypto_conn_ref;
struct ngtcp2_connection_close_error;

namespace network::quic {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::udp;

// The two ends of the connection's path. `local` is the endpoint socket's
// bound address (possibly unspecified); pass the same value on every call.
struct Path {
  udp::endpoint local;
  udp::endpoint remote;
};

struct ConnectionHooks {
  // Sends one UDP datagram from the endpoint's socket to `remote`. Errors are
  // the endpoint's to swallow (QUIC recovers from loss).
  std::function<void(base::BytesView datagram, const udp::endpoint& remote)> send;
  // Optional: several datagrams to `remote` at once, laid end to end in
  // `data` (`sizes[i]` bytes each, in order). Unset: `send` per datagram.
  std::function<void(base::BytesView data, std::span<const std::size_t> sizes, const udp::endpoint& remote)>
      send_batch;
  // Route datagrams whose DCID is `cid` to this connection / stop doing so.
  std::function<void(base::BytesView cid)> cid_added;
  std::function<void(base::BytesView cid)> cid_removed;
  // Called once when the connection is over (closed, drained, timed out,
  // failed); every announced cid was removed just before.
  std::function<void()> finished;
};

struct ConnectionOptions {
  // Own an asio timer for deadline(); false: the caller calls on_timeout.
  bool drive_timer = true;
  // The clock the self-driven timer and the stream operations read.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // Tests only: present these credentials instead of the settings' own
  // certificate (to exercise the peer's verification). Not owned.
  gnutls_certificate_credentials_t certificate_override = nullptr;
};

class QuicStream;

class QuicConnection : public p2p::MuxedConnection, public std::enable_shared_from_this<QuicConnection> {
 public:
  // A client connection to `path.remote`; nothing is sent before `start`.
  // `expected`: the peer the dial means to reach; another proven peer id
  // fails the handshake with `Connection`. Fails with `Reach` when ngtcp2 or
  // GnuTLS refuse to set it up.
  static base::Result<std::shared_ptr<QuicConnection>, QuicTransportError> connect(
      boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, ConnectionHooks hooks,
      const Path& path, std::optional<p2p::PeerId> expected, Clock::time_point now, ConnectionOptions options = {});

  // A server connection for a datagram whose DCID no connection knows, when
  // it is a valid v1 Initial (`may_start_connection`); nothing otherwise
  // (drop the datagram). The datagram is not consumed: after registering the
  // connection, pass the same datagram to `on_datagram`.
  static std::shared_ptr<QuicConnection> accept(boost::asio::any_io_executor ex,
                                                std::shared_ptr<const QuicSettings> settings, ConnectionHooks hooks,
                                                base::BytesView first_datagram, const Path& path,
                                                Clock::time_point now, ConnectionOptions options = {});

  ~QuicConnection() override;
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Client: announces its connection id and sends the first Initial.
  void start(Clock::time_point now);

  // One datagram routed to this connection. Garbage, undecryptable or
  // replayed packets are dropped by ngtcp2 without effect; a datagram from
  // another remote address than an accepted connection's is dropped (no
  // migration of accepted connections).
  // With `defer_flush` the packets it calls for (ACKs, new data) wait for
  // `flush_deferred`, so a batch of datagrams is answered in one go.
  void on_datagram(base::BytesView datagram, const Path& path, Clock::time_point now, bool defer_flush = false);
  void flush_deferred(Clock::time_point now);

  // The endpoint is going away: the connection stops calling its hooks
  // (close() first if the peer should hear about it).
  void detach() { hooks_ = ConnectionHooks{}; }

  // When on_timeout is next due; time_point::max() when never.
  Clock::time_point deadline() const;
  void on_timeout(Clock::time_point now);

  bool is_server() const { return server_; }
  const Path& path() const { return path_; }
  bool handshake_completed() const { return established_; }
  // Closing or draining: no new streams, datagrams only answered by ngtcp2's rules.
  bool is_closing() const { return closing_ || finished_; }
  bool is_finished() const { return finished_; }
  // The connection ids currently announced through cid_added.
  const std::set<base::Bytes>& connection_ids() const { return cids_; }
  // The proven peer id, once the handshake completed.
  const std::optional<p2p::PeerId>& remote_peer() const { return peer_; }

  // Local close with application error 0 and an empty reason: sends
  // CONNECTION_CLOSE. Success when this call ended the connection, or
  // `Connection` with the earlier end (peer's close, reset, idle time-out).
  base::Status<QuicTransportError> close_connection();

  // p2p::MuxedConnection. open_stream waits while the peer's stream limit
  // allows no more streams; accept_stream waits for the peer's next stream.
  boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, p2p::StreamErrc>> open_stream() override;
  boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, p2p::StreamErrc>> accept_stream() override;
  void close() override;  // close_connection(), result dropped
  bool is_closed() const override { return closing_ || finished_; }
  std::size_t stream_count() const override;
  std::string close_reason() const override { return reason_; }

  // The same two as QuicTransportError results: the stream, or `Connection`
  // with the connection's end.
  boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, QuicTransportError>> next_inbound_stream();
  boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, QuicTransportError>> open_outbound_stream();

  // Why the connection failed or ended, as a QuicTransportError (Connection
  // or HandshakeTimedOut); nothing while it is alive.
  const std::optional<QuicTransportError>& error() const { return error_; }

  // Waits for the handshake: the proven peer id, or the failure. Used by
  // `Connecting`.
  boost::asio::awaitable<base::Result<p2p::PeerId, QuicTransportError>> wait_established();

  // Bytes received and not yet read, over all streams (flow-control checks).
  std::size_t recv_buffered() const;

  // For tests and diagnostics only.
  ngtcp2_conn* native() const { return conn_; }
  void* tls_session() const { return tls_; }

 private:
  struct Impl;
  friend struct Impl;
  friend class QuicStream;
  struct StreamState;

  QuicConnection(boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, ConnectionHooks hooks,
                 const Path& path, bool server, ConnectionOptions options);

  // Writes every packet ngtcp2 has for us, then re-arms the timer.
  void flush(Clock::time_point now);
  void fail(QuicTransportError e, std::string reason);
  // Enters the closing period with CONNECTION_CLOSE `ccerr` sent once.
  void close_with(const ngtcp2_connection_close_error& ccerr, Clock::time_point now);
  // Gives the connection window back for data that will never be read.
  void return_credit(StreamState& st);
  void finish();
  void arm_timer();
  // The timer fired or a due deadline was posted: time out, or wait again
  // for a deadline that moved later.
  void on_deadline();
  void announce_cids();
  std::shared_ptr<QuicStream> make_stream(std::int64_t id);
  void wake_all();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const QuicSettings> settings_;
  ConnectionHooks hooks_;
  ConnectionOptions options_;
  Path path_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  void* tls_ = nullptr;  // gnutls_session_t
  std::unique_ptr<ngtcp2_crypto_conn_ref> conn_ref_;
  std::optional<p2p::PeerId> expected_;
  std::optional<p2p::PeerId> peer_;
  bool established_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool in_flush_ = false;
  bool flush_deferred_ = false;  // on_datagram left its flush to flush_deferred
  bool started_ = false;
  bool hs_done_ = false;   // set by ngtcp2's callback, acted on after read_pkt
  bool draining_ = false;
  bool peer_reset_ = false;   // a stateless reset arrived
  bool local_close_ = false;  // close_connection() ended it
  std::vector<std::pair<std::int64_t, std::size_t>> pending_credit_;  // from callbacks, applied in flush
  Clock::time_point closing_deadline_ = Clock::time_point::max();
  std::string verify_failure_;  // why our TLS check refused the peer
  std::optional<QuicTransportError> error_;
  std::string reason_;
  std::set<base::Bytes> cids_;
  std::vector<base::Bytes> pending_cids_;  // made before start / on_datagram
  std::optional<base::Bytes> original_dcid_;  // server: the client's first DCID
  base::Bytes close_packet_;  // resent while closing
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> inbound_;  // peer-opened streams not yet accepted
  std::uint64_t unacked_ = 0;         // bytes held for retransmission, all streams
  std::int64_t rr_cursor_ = -1;       // round-robin among streams with data to send
  boost::asio::steady_timer timer_;
  // When timer_ fires next (max: not waiting). Kept so a deadline that only
  // moved later does not cost a re-arm.
  Clock::time_point timer_due_ = Clock::time_point::max();
  bool due_posted_ = false;  // a due deadline waits behind the queued work, not on timer_
  p2p::Signal state_signal_;  // handshake, close, inbound stream, stream credit
  base::Bytes out_buf_;
};

// The peer id proven by the connection's TLS certificate; fails only before
// the handshake completed.
base::Result<p2p::PeerId, QuicTransportError> peer_id_from_connection(const QuicConnection& c);

// The pending handshake of a dialled or accepted connection, bounded by the
// handshake time-out (5 s) that started when the connection was made.
class Connecting {
 public:
  explicit Connecting(std::shared_ptr<QuicConnection> conn) : conn_(std::move(conn)) {}
  // (proven peer id, connection), or `Connection` (refused certificate,
  // peer closed, another peer than expected), or `HandshakeTimedOut`. A
  // failed connection is closed and dropped.
  // The awaitable holds its own reference: the Connecting may go away first.
  boost::asio::awaitable<base::Result<std::pair<p2p::PeerId, std::shared_ptr<QuicConnection>>, QuicTransportError>>
  wait() const;
  const std::shared_ptr<QuicConnection>& connection() const { return conn_; }

 private:
  std::shared_ptr<QuicConnection> conn_;
};

// One bidirectional QUIC stream as a p2p::Stream. Read errors (reset by the
// peer, connection lost) and write errors (stopped by the peer, connection
// lost) are StreamErrc values; close_write finishes the send side after the
// data already written; reset aborts both directions.
class QuicStream : public p2p::Stream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> c, std::int64_t id);
  ~QuicStream() override;
  boost::asio::awaitable<base::Result<std::size_t, p2p::StreamErrc>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::Status<p2p::StreamErrc>> write(base::BytesView data) override;
  void close_write() override;
  void reset() override;
  std::int64_t id() const { return id_; }

 private:
  std::shared_ptr<QuicConnection> c_;
  std::int64_t id_;
};

}  // namespace network::quic
