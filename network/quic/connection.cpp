/*
 * Runs one QUIC connection over ngtcp2 and GnuTLS, dialed or accepted, and offers its streams as
 * coroutines. Datagrams enter through on_datagram and expired deadlines through on_timeout;
 * ngtcp2's callbacks record what happened in flags and per-stream state, and flush builds the
 * packets that leave through the hooks. Coroutines that read, write, open or accept wait on
 * signals and check the state again after each wake-up. An ending connection is first closing,
 * then finished, when its connection ids are withdrawn. Nothing here locks, so calls for one
 * connection must not run in parallel.
 */
#include "network/quic/connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/log.hpp"
#include "network/quic/packet.hpp"
#include "p2p/tls/session.hpp"

namespace network::quic {

namespace {

// Largest datagram we build; every packet fits the configured MTU below it.
constexpr std::size_t kMaxDatagram = 1472;
// Packets written per flush before the pacer gets a say.
constexpr std::size_t kMaxBurst = 64;
// A single write is copied in pieces of at most this size, so the send
// window is honoured for huge writes too.
constexpr std::size_t kWritePiece = 256 * 1024;
// Unsent bytes one stream may hold. A stream blocked by the peer's flow
// control must not fill the connection's send window for the others.
constexpr std::uint64_t kStreamUnsentLimit = 1 << 20;
// QUIC needs TLS 1.3 without the middlebox-compatibility ChangeCipherSpec.
const std::string kQuicPriorities = std::string(p2p::tls::kPriorities) + ":%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 counts time in unsigned nanoseconds. The times passed in and options_.clock() must share
// one epoch, because deadlines that ngtcp2 computes from the former are compared with the latter.
ngtcp2_tstamp ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
// ngtcp2 reports "no deadline" as UINT64_MAX. Converted like any other value it would wrap to a
// negative time, and the timer would look due forever.
Clock::time_point from_ts(ngtcp2_tstamp t) {
  if (t == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}
ngtcp2_duration ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

// ngtcp2's rand callback returns void and so cannot report a failure; aborting keeps predictable
// connection ids from being used.
void fill_random(std::uint8_t* p, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, p, n) < 0) {
    std::fprintf(stderr, "quic: random generator failed\n");
    std::abort();
  }
}

// An ngtcp2 address view of an asio endpoint (asio keeps a sockaddr inside).
ngtcp2_addr addr_of(const udp::endpoint& ep) {
  // The result borrows the sockaddr inside `ep`, so the endpoint must outlive it. The cast is
  // there because ngtcp2_addr holds a non-const pointer.
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}
ngtcp2_path path_of(const Path& p) { return ngtcp2_path{addr_of(p.local), addr_of(p.remote), nullptr}; }

std::string hex_code(std::uint64_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

// The text of a CONNECTION_CLOSE the peer sent us.
std::string peer_close_text(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  std::string s;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    s = "closed by peer: application error " + hex_code(e.error_code);
  } else if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    // TLS alerts travel as 0x100 plus the alert number: error code 0x12a is reported as TLS alert
    // 42.
    s = "closed by peer: the cryptographic handshake failed: TLS alert " +
        std::to_string(e.error_code - NGTCP2_CRYPTO_ERROR);
  } else {
    s = "closed by peer: transport error " + hex_code(e.error_code);
  }
  if (!reason.empty()) s += ": " + reason;
  return s;
}

}  // namespace

// ---- per-stream state, owned by the connection ----

struct QuicConnection::StreamState {
  explicit StreamState(boost::asio::any_io_executor ex, std::int64_t i) : id(i), signal(ex) {}
  std::int64_t id;
  // Send side: chunks stay put until acknowledged (ngtcp2 does not copy).
  std::deque<base::Bytes> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
  // While the stream is open, chunks_base <= acked <= sent <= written. With written 1500, sent
  // 1200 and acked 1000, 300 bytes wait to be sent and 200 are in flight.
  std::uint64_t written = 0;      // bytes the application wrote
  std::uint64_t sent = 0;         // bytes handed to ngtcp2
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_blocked = false;  // flow control, for the rest of one flush
  bool write_shut = false;    // stopped by the peer, or reset
  // Receive side.
  base::Bytes recv;
  // Bytes of `recv` before this index were already handed to the reader; moving an index avoids
  // shifting the buffer on every read.
  std::size_t recv_off = 0;
  bool remote_fin = false;
  bool remote_reset = false;
  bool local_reset = false;
  bool closed = false;      // ngtcp2 is done with it
  bool has_handle = true;   // a QuicStream (or a pending accept) refers to it
  p2p::Signal signal;

  // A requested FIN counts as something to send even when sent == written, so a stream closed
  // after its last byte left still gets its turn in flush.
  bool wants_send() const {
    return !write_shut && !send_blocked && (sent < written || (fin_requested && !fin_sent));
  }
};

// ---- ngtcp2 callbacks ----

struct QuicConnection::Impl {
  static QuicConnection* self(void* user_data) { return static_cast<QuicConnection*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

  // The reset token is computed from the new id with the endpoint's reset key, so it can be worked
  // out again later from the id alone.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto* c = self(user_data);
    fill_random(cid->data, cidlen);
    cid->datalen = cidlen;
    auto t = c->settings_->endpoint.reset_key.token(base::BytesView(cid->data, cidlen));
    std::memcpy(token, t.data(), t.size());
    // Ids are queued until the connection has started, so the cid_added hook hears of none while
    // connect or accept is still building the object.
    c->pending_cids_.emplace_back(cid->data, cid->data + cidlen);
    if (c->started_) c->announce_cids();
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = self(user_data);
    base::Bytes id(cid->data, cid->data + cid->datalen);
    // An id that was still pending, or already withdrawn by finish, is not in cids_, so the hook
    // sees a removal only for an id that was in the set.
    if (c->cids_.erase(id) > 0 && c->hooks_.cid_removed) c->hooks_.cid_removed(id);
    return 0;
  }

  // The server is done when the handshake completes; the client waits for
  // HANDSHAKE_DONE, so a server that refuses our certificate after our
  // Finished is a failed handshake, not a connection that dies at once.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* c = self(user_data);
    if (c->server_) c->hs_done_ = true;
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    self(user_data)->hs_done_ = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto* c = self(user_data);
    // Only bidirectional streams can exist: we allow the peer no
    // unidirectional ones, and ngtcp2 refuses those with STREAM_LIMIT_ERROR.
    auto st = std::make_shared<StreamState>(c->ex_, id);
    // A new StreamState has has_handle set, which here stands for the pending accept. A stream
    // that closes before accept_stream picks it up therefore keeps its state and received data.
    c->streams_[id] = st;
    c->inbound_.push_back(id);
    c->state_signal_.notify();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void* user_data, void*) {
    auto* c = self(user_data);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& st = *it->second;
    if (st.local_reset) {
      // We no longer read this stream; give the credit straight back.
      c->pending_credit_.push_back({id, len});
      return 0;
    }
    // ngtcp2's buffer is valid only during the callback, hence the copy. No flow-control credit is
    // given back here; read_some does that once the application has taken the bytes, so a slow
    // reader holds the sender back.
    st.recv.insert(st.recv.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.remote_fin = true;
    st.signal.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void*) {
    auto* c = self(user_data);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& st = *it->second;
    // Example: with chunks of 1000 and 500 bytes, an acknowledgement up to 1200 sets acked to 1200
    // and lowers unacked_ by 1200. The first chunk is dropped and chunks_base becomes 1000; the
    // second ends at 1500 and must stay, because ngtcp2 may still send from it.
    std::uint64_t end = offset + len;
    if (end > st.acked) {
      c->unacked_ -= std::min(c->unacked_, end - st.acked);
      st.acked = end;
    }
    while (!st.chunks.empty() && st.chunks_base + st.chunks.front().size() <= st.acked) {
      st.chunks_base += st.chunks.front().size();
      st.chunks.pop_front();
    }
    st.signal.notify();
    c->state_signal_.notify();
    return 0;
  }

  // ngtcp2 calls this when both directions of the stream are over, after which it no longer refers
  // to the stream's chunks. Bytes never acknowledged are taken off unacked_ here, or they would
  // shrink the send window for the other streams for good.
  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* c = self(user_data);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      auto& st = *it->second;
      st.closed = true;
      st.write_shut = true;
      // Release whatever is still held for retransmission.
      c->unacked_ -= std::min(c->unacked_, st.written - st.acked);
      st.acked = st.written;
      st.chunks.clear();
      st.signal.notify();
      // Without a handle nobody would come back for this entry. With one, it stays so that
      // buffered data can still be read, and ~QuicStream erases it.
      if (!st.has_handle) c->streams_.erase(it);
    }
    // A peer-opened stream that ended frees a slot for the peer's next one.
    bool remote = ((id & 1) != 0) != c->server_;
    if (remote && (id & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    c->state_signal_.notify();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
    auto* c = self(user_data);
    if (auto it = c->streams_.find(id); it != c->streams_.end()) {
      // Data already received stays in `recv`; read_some delivers it before it reports the reset.
      it->second->remote_reset = true;
      it->second->signal.notify();
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* c = self(user_data);
    if (auto it = c->streams_.find(id); it != c->streams_.end()) {
      // The peer wants no more data: a write waiting for window space wakes up and returns kReset.
      // Unacknowledged bytes remain counted in unacked_ until they are acknowledged or
      // stream_close runs.
      it->second->write_shut = true;
      it->second->signal.notify();
    }
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // Wakes open_stream calls that were held back by the peer's stream limit.
    self(user_data)->state_signal_.notify();
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    // The connection cannot be torn down from inside an ngtcp2 callback, so this leaves a flag
    // that on_datagram acts on after ngtcp2_conn_read_pkt has returned.
    self(user_data)->peer_reset_ = true;
    return 0;
  }

  // The libp2p certificate check, plus the expected peer when dialling a
  // known peer id, inside the TLS handshake.
  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = self(ref->user_data);
    auto id = p2p::tls::peer_id(session);
    if (!id) {
      // The TLS stack will report no more than a generic certificate error, so the precise reason
      // is kept here, and on_datagram prefers it when it builds the connection's error.
      c->verify_failure_ = "peer certificate refused: " + id.error().to_string();
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    if (c->expected_ && *id != *c->expected_) {
      c->verify_failure_ = "peer id mismatch: expected " + c->expected_->to_string() + ", got " + id->to_string();
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    return 0;
  }

  static ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.recv_stateless_reset = recv_stateless_reset;
    // recv_datagram stays unset: we advertise max_datagram_frame_size 0, so
    // ngtcp2 treats a DATAGRAM frame as PROTOCOL_VIOLATION (RFC 9221 §3).
    return cb;
  }

  static void settings(ngtcp2_settings& s, const ConnectionSettings& c, Clock::time_point now) {
    ngtcp2_settings_default(&s);
    s.initial_ts = ts(now);
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    s.initial_rtt = ns(c.initial_rtt);
    // The configured MTU is the upper limit for packets we build; flush asks ngtcp2 for the
    // current path's value and also caps it at kMaxDatagram.
    s.max_tx_udp_payload_size = c.initial_mtu;
    // Send full-size packets from the start instead of 1200 until probed.
    s.no_tx_udp_payload_size_shaping = 1;
    s.handshake_timeout = ns(c.handshake_timeout);
    s.no_pmtud = c.mtu_discovery ? 0 : 1;
    // Fixed windows: no auto-tuning above the advertised values.
    s.max_window = c.connection_window;
    s.max_stream_window = c.stream_window;
  }

  static void params(ngtcp2_transport_params& p, const ConnectionSettings& c, std::size_t max_udp_payload) {
    ngtcp2_transport_params_default(&p);
    // "local" covers the streams we open and "remote" those the peer opens. Both are receive
    // windows for the peer's data, and initial_max_data bounds the sum over all streams: with
    // 10,000,000 and 15,000,000, two streams cannot both fill their windows unread.
    p.initial_max_stream_data_bidi_local = c.stream_window;
    p.initial_max_stream_data_bidi_remote = c.stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = c.connection_window;
    p.initial_max_streams_bidi = c.max_streams_bidi;
    p.initial_max_streams_uni = c.max_streams_uni;
    p.max_idle_timeout = ns(c.max_idle);
    p.max_datagram_frame_size = c.max_datagram_frame_size;
    // This one concerns receiving: the largest datagram the peer may send us, independent of the
    // MTU used for sending.
    p.max_udp_payload_size = max_udp_payload;
    p.grease_quic_bit = 1;
  }
};

// ---- construction ----

QuicConnection::QuicConnection(boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings,
                               ConnectionHooks hooks, const Path& path, bool server, ConnectionOptions options)
    : ex_(ex),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      path_(path),
      server_(server),
      conn_ref_(std::make_unique<ngtcp2_crypto_conn_ref>()),
      timer_(ex),
      state_signal_(ex) {
  // GnuTLS and ngtcp2 keep raw pointers to conn_ref_ and to this object. The reference lives on
  // the heap at a fixed address, and the connection itself must never be moved.
  conn_ref_->get_conn = Impl::get_conn;
  conn_ref_->user_data = this;
  // Room for a full burst: 64 packets of 1472 bytes are 94,208 bytes. flush writes straight into
  // this buffer and relies on both limits to stay inside it.
  out_buf_.resize(kMaxBurst * kMaxDatagram);
}

QuicConnection::~QuicConnection() {
  timer_.cancel();
  // conn_ goes first because it was given tls_ as its native handle. Both may be null when connect
  // or accept gave up half-way.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(static_cast<gnutls_session_t>(tls_));
}

namespace {

// A GnuTLS session with the libp2p profile, ready for ngtcp2.
base::Result<gnutls_session_t, std::string> make_session(bool server, const p2p::tls::Credentials& creds,
                                                         ngtcp2_crypto_conn_ref* ref,
                                                         int (*verify)(gnutls_session_t),
                                                         gnutls_certificate_credentials_t override_creds) {
  gnutls_session_t s = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  if (int rc = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA); rc < 0)
    return base::err(std::string("tls: ") + gnutls_strerror(rc));
  // From here on the session exists, so every failure has to go through this lambda to release it.
  auto fail = [&](std::string why) {
    gnutls_deinit(s);
    return base::err(std::move(why));
  };
  if (auto st = p2p::tls::configure_session(s, creds); !st) return fail(st.error().to_string());
  // This comes after configure_session so that the override replaces the credentials taken from
  // `creds`; the priorities below are set late for the same reason.
  if (override_creds != nullptr) gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, override_creds);
  if (int rc = gnutls_priority_set_direct(s, kQuicPriorities.c_str(), nullptr); rc < 0)
    return fail(std::string("tls priorities: ") + gnutls_strerror(rc));
  gnutls_session_set_verify_function(s, verify);
  int rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rc != 0) return fail("tls: cannot set up QUIC on the session");
  // Impl::verify and ngtcp2's GnuTLS glue find the connection through this pointer, so it must be
  // set before the handshake begins and `ref` must outlive the session.
  gnutls_session_set_ptr(s, ref);
  if (!server) {
    // TLS wants a server name; nothing compares it.
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, "l", 1);
  }
  return s;
}

}  // namespace

// Builds a client connection without sending anything; the first packet leaves when start()
// flushes. On a failure the shared_ptr goes out of scope and the destructor releases whatever was
// already created.
base::Result<std::shared_ptr<QuicConnection>, QuicTransportError> QuicConnection::connect(
    boost::asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, ConnectionHooks hooks,
    const Path& path, std::optional<p2p::PeerId> expected, Clock::time_point now, ConnectionOptions options) {
  if (!settings || !settings->client.tls) return base::err(QuicTransportError::reach("quic: no client settings"));
  if (path.remote.address().is_unspecified() || path.remote.port() == 0)
    return base::err(QuicTransportError::reach("invalid remote address: " + endpoint_text(path.remote)));
  std::shared_ptr<QuicConnection> c(new QuicConnection(ex, settings, std::move(hooks), path, false, std::move(options)));
  c->expected_ = std::move(expected);

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kCidLength;
  scid.datalen = kCidLength;
  // The client has to invent the server's id for its first packets; the server's own choice
  // replaces it later. `scid` is the id the server will address us by.
  fill_random(dcid.data, kCidLength);
  fill_random(scid.data, kCidLength);
  const auto& cs = settings->client.connection;
  ngtcp2_settings s;
  Impl::settings(s, cs, now);
  ngtcp2_transport_params p;
  Impl::params(p, cs, settings->endpoint.max_udp_payload);
  auto cb = Impl::callbacks(false);
  auto np = path_of(path);
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &np, settings->client.version, &cb, &s, &p, nullptr,
                                      c.get());
      rv != 0) {
    // Makes sure the destructor does not delete a connection that was never created.
    c->conn_ = nullptr;
    return base::err(QuicTransportError::reach(ngtcp2_strerror(rv)));
  }
  auto tls = make_session(false, *settings->client.tls, c->conn_ref_.get(), Impl::verify,
                          c->options_.certificate_override);
  if (!tls) return base::err(QuicTransportError::reach(tls.error()));
  c->tls_ = *tls;
  ngtcp2_conn_set_tls_native_handle(c->conn_, *tls);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, ns(cs.keep_alive));
  c->pending_cids_.emplace_back(scid.data, scid.data + scid.datalen);
  return c;
}

// Prepares a server connection from the header of a client's first packet, and returns null if
// that packet cannot start one or any setup step fails. The packet's contents are not processed
// here: the caller still has to pass the same datagram to on_datagram.
std::shared_ptr<QuicConnection> QuicConnection::accept(boost::asio::any_io_executor ex,
                                                       std::shared_ptr<const QuicSettings> settings,
                                                       ConnectionHooks hooks, base::BytesView first,
                                                       const Path& path, Clock::time_point now,
                                                       ConnectionOptions options) {
  if (!settings || !settings->server.tls || !may_start_connection(first)) return nullptr;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return nullptr;
  std::shared_ptr<QuicConnection> c(new QuicConnection(ex, settings, std::move(hooks), path, true, std::move(options)));

  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  fill_random(scid.data, kCidLength);
  const auto& cs = settings->server.connection;
  ngtcp2_settings s;
  Impl::settings(s, cs, now);
  ngtcp2_transport_params p;
  Impl::params(p, cs, settings->endpoint.max_udp_payload);
  // The client checks that the server repeats the destination id of its first Initial packet; a
  // missing or different value fails the handshake.
  p.original_dcid = hd.dcid;
  p.disable_active_migration = settings->server.migration ? 0 : 1;
  // Ids issued later carry their token in the frame that announces them. The handshake id has no
  // such frame, so its token goes into the transport parameters.
  auto token = settings->endpoint.reset_key.token(base::BytesView(scid.data, scid.datalen));
  std::memcpy(p.stateless_reset_token, token.data(), token.size());
  p.stateless_reset_token_present = 1;
  auto cb = Impl::callbacks(true);
  auto np = path_of(path);
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &np, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) {
    c->conn_ = nullptr;
    return nullptr;
  }
  auto tls = make_session(true, *settings->server.tls, c->conn_ref_.get(), Impl::verify,
                          c->options_.certificate_override);
  if (!tls) return nullptr;
  c->tls_ = *tls;
  ngtcp2_conn_set_tls_native_handle(c->conn_, *tls);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, ns(cs.keep_alive));
  // Client retransmissions of its first flight still carry its chosen DCID.
  c->original_dcid_ = base::Bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  // Two ids are announced for an accepted connection: the one the client made up and the one we
  // chose. Without the first, a repeated Initial packet could not be matched to this connection.
  c->pending_cids_.push_back(*c->original_dcid_);
  c->pending_cids_.emplace_back(scid.data, scid.data + scid.datalen);
  return c;
}

// ---- driving ----

void QuicConnection::announce_cids() {
  // The list is moved out first, so an id added by a hook during the loop goes into a fresh list
  // instead of changing the one being walked. A hook may also end the connection, hence the check
  // on every round.
  auto pending = std::move(pending_cids_);
  pending_cids_.clear();
  for (auto& id : pending) {
    if (finished_) return;
    if (cids_.insert(id).second && hooks_.cid_added) hooks_.cid_added(id);
  }
}

void QuicConnection::start(Clock::time_point now) {
  // Holds the connection alive for the whole call, even if a hook drops the last outside
  // reference.
  auto self = shared_from_this();
  if (started_ || finished_) return;
  started_ = true;
  announce_cids();
  flush(now);
}

// Feeds one datagram to ngtcp2, turns its verdict into a state change, and then sends what became
// due. A caller with several datagrams in hand sets `defer_flush` and calls flush_deferred once
// afterwards, so the answers share packets.
void QuicConnection::on_datagram(base::BytesView datagram, const Path& path, Clock::time_point now,
                                 bool defer_flush) {
  auto self = shared_from_this();
  // ngtcp2 asserts on empty input; an empty datagram carries nothing anyway.
  if (finished_ || datagram.empty()) return;
  // An accepted connection may get its first datagram without start() having been called. Nothing
  // is flushed yet, because there is nothing to answer before the packet is read.
  if (!started_) {
    started_ = true;
    announce_cids();
  }
  // An accepted connection stays on the address it was accepted from.
  if (server_ && path.remote != path_.remote) return;
  if (closing_) {
    // Closing period: answer with our CONNECTION_CLOSE again; draining: silence.
    if (!draining_ && !close_packet_.empty() && hooks_.send) hooks_.send(close_packet_, path_.remote);
    return;
  }
  auto np = path_of(path);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &np, &pi, datagram.data(), datagram.size(), ts(now));
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DISCARD_PKT:
        return;  // not for us / undecryptable: dropped
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(conn_, &e);
        // The peer has closed, so QUIC forbids us to send anything more; with draining_ set, the
        // closing branch above stays silent. The connection then lingers for three probe time-outs
        // to absorb late packets before on_timeout finishes it.
        draining_ = true;
        std::string why = peer_reset_ ? std::string("reset by peer") : peer_close_text(e);
        fail(QuicTransportError::connection(why), why);
        closing_deadline_ = now + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
        arm_timer();
        return;
      }
      case NGTCP2_ERR_DROP_CONN:
        // fail must come before finish, which would otherwise record a plain "closed" as the
        // error. No CONNECTION_CLOSE is sent on this route.
        fail(QuicTransportError::connection("connection dropped"), "connection dropped");
        finish();
        return;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        fail(QuicTransportError::connection("the peer does not speak QUIC v1"), "version negotiation");
        finish();
        return;
      default: {
        std::string why = verify_failure_.empty() ? std::string(ngtcp2_strerror(rv)) : verify_failure_;
        if (rv == NGTCP2_ERR_CRYPTO && verify_failure_.empty()) {
          int tls_err = ngtcp2_conn_get_tls_error(conn_);
          why = std::string("the cryptographic handshake failed: ") + (tls_err ? gnutls_strerror(tls_err) : "TLS error");
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        // close_with has to run before fail: fail sets closing_, and close_with returns at once
        // when that is set, so in the other order the peer would never be told.
        close_with(ccerr, now);
        fail(QuicTransportError::connection(why), why);
        return;
      }
    }
  }
  if (peer_reset_) {
    fail(QuicTransportError::connection("reset by peer"), "stateless reset");
    finish();
    return;
  }
  // The callbacks only set hs_done_. The peer id is read here, once ngtcp2 has returned, and
  // stored before the signal, so a woken wait_established finds both parts in place.
  if (hs_done_ && !established_) {
    auto id = p2p::tls::peer_id(static_cast<gnutls_session_t>(tls_));
    if (!id) {
      // The handshake's own check accepted this certificate; refusing it now
      // would mean GnuTLS changed its mind.
      std::string why = "peer certificate refused: " + id.error().to_string();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      close_with(ccerr, now);
      fail(QuicTransportError::connection(why), why);
      return;
    }
    peer_ = *id;
    established_ = true;
    state_signal_.notify();
  }
  if (defer_flush) {
    flush_deferred_ = true;
    return;
  }
  flush(now);
}

void QuicConnection::flush_deferred(Clock::time_point now) {
  if (!flush_deferred_) return;
  flush_deferred_ = false;
  auto self = shared_from_this();
  flush(now);
}

// The next moment on_timeout has work to do: the end of the closing period, or whatever ngtcp2
// waits for (loss detection, pacing, keep-alive, idle or handshake time-out).
Clock::time_point QuicConnection::deadline() const {
  if (finished_) return Clock::time_point::max();
  if (closing_) return closing_deadline_;
  return from_ts(ngtcp2_conn_get_expiry(conn_));
}

// A handshake or idle time-out finishes the connection silently, since the peer is presumably
// gone. Other errors send a CONNECTION_CLOSE and go through the closing period. Without an error,
// flush sends what the expiry made due, such as a probe.
void QuicConnection::on_timeout(Clock::time_point now) {
  auto self = shared_from_this();
  if (finished_) return;
  if (closing_) {
    if (now >= closing_deadline_) finish();
    else arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, ts(now));
  if (rv != 0) {
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      fail(QuicTransportError::handshake_timed_out(), "handshake timed out");
      finish();
    } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail(QuicTransportError::connection("timed out"), "idle time-out");
      finish();
    } else {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      close_with(ccerr, now);
      fail(QuicTransportError::connection(ngtcp2_strerror(rv)), ngtcp2_strerror(rv));
    }
    return;
  }
  flush(now);
}

void QuicConnection::arm_timer() {
  if (!options_.drive_timer || finished_) return;
  // Every packet moves ngtcp2's deadline, and re-arming an asio timer is a
  // system call (timerfd_settime) that cost more than the packet itself. So
  // the timer is only ever brought forward; one that fires before the
  // current deadline just waits again.
  auto when = deadline();
  // Already due (a burst cut at its budget, or the pacing slot of the packets
  // just sent has passed): a timer would fire at once and cost two system
  // calls more (arming, and the re-arm when it fires); run it behind what is
  // queued instead, after the socket has been polled.
  if (when <= options_.clock()) {
    // One queued run is enough, however many flushes happen before it gets its turn.
    if (due_posted_) return;
    due_posted_ = true;
    boost::asio::post(ex_, [weak = weak_from_this()] {
      auto c = weak.lock();
      if (!c) return;
      // Cleared before on_deadline, which may find more work already due and post again.
      c->due_posted_ = false;
      if (!c->finished_) c->on_deadline();
    });
    return;
  }
  // A wait that ends no later than `when` is already pending. When it fires, on_deadline compares
  // the clock with the real deadline and waits again if it is too early.
  if (timer_due_ <= when) return;
  timer_due_ = when;
  // Setting a new expiry cancels the pending wait, whose handler then gets an error and leaves
  // timer_due_ alone.
  timer_.expires_at(when);
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or cancelled; timer_due_ belongs to the new wait
    auto c = weak.lock();
    if (!c) return;
    c->timer_due_ = Clock::time_point::max();
    c->on_deadline();
  });
}

// The timer may fire early, because deadlines move back without re-arming it; in that case this
// just waits for the current one.
void QuicConnection::on_deadline() {
  auto now = options_.clock();
  if (now < deadline()) {
    arm_timer();
    return;
  }
  on_timeout(now);
}

// Builds and sends packets until the budget is used up, congestion control stops it or nothing is
// left. in_flush_ keeps a nested call, for instance from a send hook, from overwriting out_buf_
// while packets are laid out in it. After closing_ is set nothing leaves this way.
void QuicConnection::flush(Clock::time_point now) {
  if (finished_ || closing_ || in_flush_ || conn_ == nullptr) return;
  in_flush_ = true;
  // Credit noted by recv_stream_data for streams we stopped reading. Only the connection window is
  // extended; the stream itself should receive no more.
  for (auto& [id, len] : pending_credit_) ngtcp2_conn_extend_max_offset(conn_, len);
  pending_credit_.clear();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp t = ts(now);
  std::size_t max_len = std::min(kMaxDatagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // The send quantum is in bytes: 14,520 with packets of 1452 gives a budget of 10 packets. The
  // lower bound of 1 lets a small quantum still make progress, and the upper one matches the size
  // of out_buf_ and `sizes`.
  std::size_t budget = std::clamp<std::size_t>(quantum / std::max<std::size_t>(max_len, 1), 1, kMaxBurst);
  std::size_t packets = 0;
  std::vector<std::int64_t> skip;  // streams that cannot take part in this packet
  // ngtcp2 reports both stream and connection flow control as a blocked
  // stream; new credit of either kind may have come since, so ask again.
  for (auto& [id, st] : streams_) st->send_blocked = false;

  auto next_stream = [&]() -> StreamState* {
    if (!established_) return nullptr;
    // Round robin: the search begins after the stream served last and wraps around. With streams
    // 0, 4 and 8 and the cursor at 4, the order is 8, 0, 4, so one busy stream cannot starve the
    // others.
    auto it = streams_.upper_bound(rr_cursor_);
    for (std::size_t n = 0; n < streams_.size(); ++n) {
      if (it == streams_.end()) it = streams_.begin();
      auto& st = *it->second;
      if (st.wants_send() && std::find(skip.begin(), skip.end(), st.id) == skip.end()) {
        rr_cursor_ = st.id;
        return &st;
      }
      ++it;
    }
    return nullptr;
  };

  // The packets of one flush are laid end to end and leave together (one
  // system call, segmentation offload where the kernel has it).
  std::array<std::size_t, kMaxBurst> sizes{};
  std::size_t used = 0;
  auto emit = [&] {
    if (packets == 0) return;
    auto view = std::span<const std::size_t>(sizes.data(), packets);
    // The batch hook takes the whole run with its packet sizes; without it, the same buffer is cut
    // up again and sent one packet at a time.
    if (hooks_.send_batch) {
      hooks_.send_batch(base::BytesView(out_buf_.data(), used), view, path_.remote);
    } else if (hooks_.send) {
      std::size_t off = 0;
      for (auto len : view) {
        hooks_.send(base::BytesView(out_buf_.data() + off, len), path_.remote);
        off += len;
      }
    }
  };

  while (packets < budget) {
    StreamState* st = next_stream();
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    std::int64_t sid = -1;
    if (st != nullptr) {
      sid = st->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // Gather the unsent bytes, chunk by chunk.
      std::uint64_t off = st->chunks_base;
      for (auto& ch : st->chunks) {
        std::uint64_t end = off + ch.size();
        if (end > st->sent && nvec < vec.size()) {
          // Example: with a chunk at offsets 1000 to 1500 and sent at 1200, the first 200 bytes
          // are skipped and the vector covers the remaining 300.
          std::size_t skip_bytes = st->sent > off ? static_cast<std::size_t>(st->sent - off) : 0;
          vec[nvec++] = ngtcp2_vec{ch.data() + skip_bytes, ch.size() - skip_bytes};
        }
        off = end;
      }
      if (st->fin_requested) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    // With the MORE flag, ngtcp2 keeps a packet open so that further streams can add to it, and it
    // must be given the same buffer position until the packet is complete; `used` therefore moves
    // only after a finished packet. Stream id -1 adds no stream data and closes the open packet,
    // or writes one with control frames alone.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out_buf_.data() + used, max_len, &datalen, flags,
                                               sid, nvec ? vec.data() : nullptr, nvec, t);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The stream's data was taken but the packet has room left. Putting the stream on `skip`
        // gives the next one a chance to fill it; when no candidate remains, the pass with id -1
        // completes the packet.
        st->sent += static_cast<std::uint64_t>(datalen);
        if (st->fin_requested && st->sent == st->written) st->fin_sent = true;
        skip.push_back(st->id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // wants_send is now false for the rest of this flush, so the loop moves on instead of
        // asking for the same stream forever.
        st->send_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        st->write_shut = true;
        st->signal.notify();
        continue;
      }
      in_flush_ = false;
      // Packets completed before the error are already counted as sent by ngtcp2, so they leave
      // first, ahead of the CONNECTION_CLOSE.
      emit();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      close_with(ccerr, now);
      fail(QuicTransportError::connection(ngtcp2_strerror(static_cast<int>(n))), ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    // `datalen` stays -1 when the packet carries no data of this stream. Zero is different: it can
    // mean that a bare FIN went out, so it has to pass this test.
    if (st != nullptr && datalen >= 0) {
      st->sent += static_cast<std::uint64_t>(datalen);
      if (st->fin_requested && st->sent == st->written) st->fin_sent = true;
    }
    skip.clear();
    if (n == 0) break;  // congestion-limited or nothing to send
    sizes[packets++] = static_cast<std::size_t>(n);
    used += static_cast<std::size_t>(n);
  }
  emit();
  // Tells ngtcp2 when this burst left, from which it works out the next pacing slot. It must
  // precede arm_timer, which reads the resulting deadline.
  ngtcp2_conn_update_pkt_tx_time(conn_, t);
  in_flush_ = false;
  // Writers waiting for the send window may go on.
  wake_all();
  arm_timer();
}

// Sends one CONNECTION_CLOSE and begins the closing period. It does not set error_: the caller
// does that afterwards, through fail or directly.
void QuicConnection::close_with(const ngtcp2_connection_close_error& ccerr, Clock::time_point now) {
  if (closing_ || finished_) return;
  closing_ = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet_.resize(kMaxDatagram);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &ccerr, ts(now));
  if (n > 0) {
    close_packet_.resize(static_cast<std::size_t>(n));
    if (hooks_.send) hooks_.send(close_packet_, path_.remote);
  } else {
    // Nothing could be written. The buffer was enlarged for the attempt, and an empty one tells
    // on_datagram that there is no packet to repeat.
    close_packet_.clear();
  }
  // Three probe time-outs, as QUIC asks for: with a probe time-out of 100 ms, packets still in
  // transit are answered for 300 ms.
  closing_deadline_ = now + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  wake_all();
  arm_timer();
}

// Records why the connection ended and wakes everyone who waits. The first error wins, so later
// consequences cannot hide the cause. The deadline is filled in only if close_with has not chosen
// one.
void QuicConnection::fail(QuicTransportError e, std::string reason) {
  if (!error_) {
    error_ = std::move(e);
    reason_ = std::move(reason);
  }
  closing_ = true;
  if (closing_deadline_ == Clock::time_point::max() && conn_ != nullptr)
    closing_deadline_ = options_.clock() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  wake_all();
}

// The final step, which takes effect once. finished_ is set before the hooks run, so a call they
// make back into the connection sees it as over.
void QuicConnection::finish() {
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  if (!error_) {
    error_ = QuicTransportError::connection("closed");
    reason_ = "closed";
  }
  timer_.cancel();
  // Moving the set out lets the cid_removed hook run without cids_ changing under the loop. The
  // `finished` hook comes last, when every id has been withdrawn.
  auto ids = std::move(cids_);
  cids_.clear();
  for (auto& id : ids)
    if (hooks_.cid_removed) hooks_.cid_removed(id);
  wake_all();
  if (hooks_.finished) hooks_.finished();
}

void QuicConnection::wake_all() {
  state_signal_.notify();
  for (auto& [id, st] : streams_) st->signal.notify();
}

// Closes with application error 0. Repeating a local close succeeds again, whereas a connection
// that ended for another reason returns that error.
base::Status<QuicTransportError> QuicConnection::close_connection() {
  auto self = shared_from_this();
  if (closing_ || finished_) {
    if (local_close_) return {};
    return base::err(error_.value_or(QuicTransportError::connection("closed")));
  }
  local_close_ = true;
  auto now = options_.clock();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  close_with(ccerr, now);
  // Set directly, because close_with leaves error_ empty. finish keeps this text when the closing
  // period ends.
  error_ = QuicTransportError::connection("closed locally");
  reason_ = "closed locally";
  return {};
}

void QuicConnection::close() { (void)close_connection(); }

std::size_t QuicConnection::stream_count() const {
  std::size_t n = 0;
  for (auto& [id, st] : streams_)
    if (!st->closed) ++n;
  return n;
}

// Bytes received but not yet read: a stream that got 1000 bytes and had 400 read adds 600.
std::size_t QuicConnection::recv_buffered() const {
  std::size_t n = 0;
  for (auto& [id, st] : streams_) n += st->recv.size() - st->recv_off;
  return n;
}

boost::asio::awaitable<base::Result<p2p::PeerId, QuicTransportError>> QuicConnection::wait_established() {
  auto self = shared_from_this();
  for (;;) {
    // Checked before the errors, so a caller that asks late still learns the peer's id from a
    // connection that was established and has since failed.
    if (established_ && peer_) co_return *peer_;
    if (error_) co_return base::err(*error_);
    if (finished_ || closing_) co_return base::err(QuicTransportError::connection("closed"));
    co_await state_signal_.wait();
  }
}

// ---- streams ----

std::shared_ptr<QuicStream> QuicConnection::make_stream(std::int64_t id) {
  return std::make_shared<QuicStream>(shared_from_this(), id);
}

// Opens a stream as soon as the handshake is done and the peer's limit allows one. Nothing is sent
// for it yet: the peer learns of the stream with its first data or FIN.
boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, p2p::StreamErrc>> QuicConnection::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (closing_ || finished_) co_return base::err(p2p::StreamErrc::kConnectionClosed);
    if (established_) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        streams_[id] = std::make_shared<StreamState>(ex_, id);
        co_return std::shared_ptr<p2p::Stream>(make_stream(id));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::err(p2p::StreamErrc::kConnectionClosed);
    }
    // The peer's stream limit (or the handshake) holds us back.
    co_await state_signal_.wait();
  }
}

// Streams that arrived earlier are handed out even when the connection is closing; the error comes
// once the queue is empty. The QuicStream takes over the has_handle mark that the pending entry
// stood for.
boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, p2p::StreamErrc>> QuicConnection::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    while (!inbound_.empty()) {
      auto id = inbound_.front();
      inbound_.pop_front();
      if (streams_.count(id) != 0) co_return std::shared_ptr<p2p::Stream>(make_stream(id));
    }
    if (closing_ || finished_) co_return base::err(p2p::StreamErrc::kConnectionClosed);
    co_await state_signal_.wait();
  }
}

QuicStream::QuicStream(std::shared_ptr<QuicConnection> c, std::int64_t id) : c_(std::move(c)), id_(id) {}

// Dropping the handle does not cut off written data: the state stays in streams_, flush goes on
// sending it followed by a FIN, and stream_close erases it at the end.
QuicStream::~QuicStream() {
  auto it = c_->streams_.find(id_);
  if (it == c_->streams_.end()) return;
  auto& st = *it->second;
  st.has_handle = false;
  if (st.closed) {
    c_->streams_.erase(it);
    return;
  }
  if (c_->finished_ || c_->closing_) return;
  // Dropped without closing: finish what was written, stop reading.
  if (!st.fin_requested && !st.local_reset) st.fin_requested = true;
  if (!st.remote_fin && !st.remote_reset && !st.local_reset) {
    // Asks the peer to stop sending. With local_reset set, recv_stream_data discards what still
    // arrives and gives its credit back.
    ngtcp2_conn_shutdown_stream_read(c_->conn_, id_, 0);
    st.local_reset = true;
  }
  c_->return_credit(st);
  c_->flush(c_->options_.clock());
}

boost::asio::awaitable<base::Result<std::size_t, p2p::StreamErrc>> QuicStream::read_some(std::span<std::uint8_t> buf) {
  auto c = c_;
  for (;;) {
    // Looked up afresh on every round, as the map may have changed while the coroutine was
    // suspended.
    auto it = c->streams_.find(id_);
    if (it == c->streams_.end()) co_return std::size_t{0};
    auto st = it->second;
    std::size_t avail = st->recv.size() - st->recv_off;
    if (avail > 0 && !buf.empty()) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), st->recv.data() + st->recv_off, n);
      st->recv_off += n;
      if (st->recv_off == st->recv.size()) {
        st->recv.clear();
        st->recv_off = 0;
      } else if (st->recv_off > (1u << 20) && st->recv_off * 2 > st->recv.size()) {
        // The consumed front is cut off only when it exceeds 1 MiB and makes up over half of the
        // buffer. With 1.5 of 2 MiB read, 0.5 MiB is moved down; smaller amounts wait, so a large
        // backlog is not shifted on each read.
        st->recv.erase(st->recv.begin(), st->recv.begin() + static_cast<std::ptrdiff_t>(st->recv_off));
        st->recv_off = 0;
      }
      if (!c->closing_ && !c->finished_) {
        // Consumed: the peer may send as much again.
        ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, n);
        ngtcp2_conn_extend_max_offset(c->conn_, n);
        // Sends the new limits now; a peer that is blocked on flow control would otherwise wait
        // for the next packet we happen to send.
        c->flush(c->options_.clock());
      }
      co_return n;
    }
    // These checks come after the buffered data, so a reader gets every received byte before the
    // reset, the end of stream (0 bytes) or the lost connection.
    if (st->remote_reset || st->local_reset) co_return base::err(p2p::StreamErrc::kReset);
    if (st->remote_fin) co_return std::size_t{0};
    if (st->closed) co_return std::size_t{0};
    if (c->closing_ || c->finished_) co_return base::err(p2p::StreamErrc::kConnectionClosed);
    co_await st->signal.wait();
  }
}

// Copies the data into the send buffer piece by piece, waiting for space between pieces. `data` is
// only a view, so its bytes must stay valid until the coroutine is done. Success means buffered,
// not delivered.
boost::asio::awaitable<base::Status<p2p::StreamErrc>> QuicStream::write(base::BytesView data) {
  auto c = c_;
  std::size_t done = 0;
  const std::uint64_t window =
      (c->server_ ? c->settings_->server.connection : c->settings_->client.connection).send_window;
  while (done < data.size()) {
    auto it = c->streams_.find(id_);
    if (it == c->streams_.end()) co_return base::err(p2p::StreamErrc::kClosed);
    auto st = it->second;
    if (st->fin_requested) co_return base::err(p2p::StreamErrc::kClosed);
    if (st->local_reset || st->remote_reset || st->write_shut) co_return base::err(p2p::StreamErrc::kReset);
    if (c->closing_ || c->finished_) co_return base::err(p2p::StreamErrc::kConnectionClosed);
    // Two limits apply: all unacknowledged bytes of the connection, and this stream's unsent
    // bytes. The second is tested before a piece is added, so a stream can exceed 1 MiB by up to
    // one piece.
    if (c->unacked_ >= window || st->written - st->sent >= kStreamUnsentLimit) {
      co_await st->signal.wait();
      continue;
    }
    // With a window of 10,000,000, 9,900,000 bytes unacknowledged and 300,000 left to write, this
    // takes 100,000; the next round then waits until acknowledgements free space.
    std::size_t n = std::min<std::size_t>({data.size() - done, kWritePiece, static_cast<std::size_t>(window - c->unacked_)});
    // Appending to a deque leaves its other elements where they are, so pointers to earlier chunks
    // that ngtcp2 still holds remain valid.
    st->chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                            data.begin() + static_cast<std::ptrdiff_t>(done + n));
    st->written += n;
    c->unacked_ += n;
    done += n;
    c->flush(c->options_.clock());
  }
  co_return base::Status<p2p::StreamErrc>{};
}

// The FIN follows everything written so far, and any later write returns kClosed. Reading is not
// affected.
void QuicStream::close_write() {
  auto it = c_->streams_.find(id_);
  if (it == c_->streams_.end()) return;
  auto& st = *it->second;
  if (st.fin_requested || st.write_shut) return;
  st.fin_requested = true;
  c_->flush(c_->options_.clock());
}

// Gives up both directions at once, with error code 0. Chunks stay allocated until stream_close
// reports that ngtcp2 is done with them. A reader or writer that is waiting wakes up and returns
// kReset.
void QuicStream::reset() {
  auto it = c_->streams_.find(id_);
  if (it == c_->streams_.end()) return;
  auto& st = *it->second;
  if (st.closed || st.local_reset) return;
  st.local_reset = true;
  st.write_shut = true;
  if (!c_->closing_ && !c_->finished_) {
    ngtcp2_conn_shutdown_stream(c_->conn_, id_, 0);
    c_->return_credit(st);
    c_->flush(c_->options_.clock());
  }
  st.signal.notify();
}

// Only the connection's window is restored, not the stream's, because the callers have already
// told the peer to stop sending on this stream.
void QuicConnection::return_credit(StreamState& st) {
  // Data the application will never read must not eat the connection window.
  std::size_t unread = st.recv.size() - st.recv_off;
  st.recv.clear();
  st.recv_off = 0;
  if (unread > 0 && !closing_ && !finished_) ngtcp2_conn_extend_max_offset(conn_, unread);
}

// Same as accept_stream, but a failure carries the connection's own error instead of the general
// stream code.
boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, QuicTransportError>>
QuicConnection::next_inbound_stream() {
  auto self = shared_from_this();
  auto r = co_await accept_stream();
  if (r) co_return std::move(*r);
  co_return base::err(error_.value_or(QuicTransportError::connection("closed")));
}

boost::asio::awaitable<base::Result<std::shared_ptr<p2p::Stream>, QuicTransportError>>
QuicConnection::open_outbound_stream() {
  auto self = shared_from_this();
  auto r = co_await open_stream();
  if (r) co_return std::move(*r);
  co_return base::err(error_.value_or(QuicTransportError::connection("closed")));
}

// Reads the id from the TLS session again instead of using the stored one, and refuses while the
// handshake is incomplete, when the certificate may not have been checked yet.
base::Result<p2p::PeerId, QuicTransportError> peer_id_from_connection(const QuicConnection& c) {
  if (!c.handshake_completed() || c.tls_session() == nullptr)
    return base::err(QuicTransportError::connection("handshake not complete"));
  auto id = p2p::tls::peer_id(static_cast<gnutls_session_t>(c.tls_session()));
  if (!id) return base::err(QuicTransportError::connection(id.error().to_string()));
  return *id;
}

// ---- Connecting ----

namespace {

// Takes the pointer by value, so the coroutine frame owns a reference and the connection survives
// even if the Connecting object is destroyed during the wait.
boost::asio::awaitable<base::Result<std::pair<p2p::PeerId, std::shared_ptr<QuicConnection>>, QuicTransportError>>
wait_for(std::shared_ptr<QuicConnection> conn) {
  auto r = co_await conn->wait_established();
  if (!r) {
    // A failed handshake leaves nothing behind.
    if (!conn->is_closing()) conn->close();
    co_return base::err(r.error());
  }
  co_return std::make_pair(*r, conn);
}

}  // namespace

boost::asio::awaitable<base::Result<std::pair<p2p::PeerId, std::shared_ptr<QuicConnection>>, QuicTransportError>>
Connecting::wait() const {
  return wait_for(conn_);
}

}  // namespace network::quic
