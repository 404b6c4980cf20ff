/*
 * Turns a raw stream into an authenticated, multiplexed one: negotiate the security protocol, run
 * the Noise handshake, negotiate the muxer inside the encrypted channel, then start Yamux. The
 * dialer sends its proposals without waiting for the replies, while the listener answers each
 * negotiation in full before moving on. Bytes read past the end of one step are handed to the
 * next, or they would be lost. A single timer spans all the steps and resets the raw stream when
 * it expires.
 */
#include "p2p/transport/upgrader.hpp"

#include "p2p/noise/driver.hpp"
#include "p2p/yamux/driver.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// The one place a step's error becomes the upgrade's: once the time is up,
// whatever broke broke because of it.
struct Deadline {
  std::shared_ptr<asio::steady_timer> timer;
  // Compares times rather than asking whether the timer fired, so a step that breaks right at the
  // deadline counts as a timeout as well.
  bool expired() const { return timer->expiry() <= std::chrono::steady_clock::now(); }
  TransportError failed(TransportError e) const {
    if (expired()) return {TransportErrc::kTimeout, "upgrade timed out"};
    return e;
  }
};

asio::awaitable<base::Result<UpgradedStream, TransportError>> run(asio::any_io_executor ex,
                                                                   std::shared_ptr<const noise::Config> noise,
                                                                   UpgradeSettings st, std::shared_ptr<Stream> raw,
                                                                   UpgradeRole role, std::optional<PeerId> expected) {
  using Out = base::Result<UpgradedStream, TransportError>;
  // On expiry the raw stream is reset, which makes the pending read or write fail; that failure
  // then comes back through fail() as a timeout.
  Deadline clock{reset_after(ex, raw, st.timeout)};
  auto fail = [&](TransportError e) -> Out {
    // Other holders may still have the raw stream, so it is reset explicitly on every failure.
    raw->reset();
    return base::err(clock.failed(std::move(e)));
  };

  if (role == UpgradeRole::kDialer) {
    // The proposal leaves with the first handshake message; the reply is
    // read off ahead of the responder's.
    multistream::Dialer sec({std::string(noise::kProtocolId)}, st.multistream);
    // start() yields the proposal bytes; `sec` goes along so the handshake can feed it the reply.
    base::Bytes first = sec.start();
    auto secured = co_await noise::handshake(raw, noise::Role::kInitiator, *noise, std::move(expected), {},
                                             std::move(first), &sec);
    if (!secured) co_return fail(std::move(secured.error()));
    multistream::Dialer mux({std::string(yamux::kProtocolId)}, st.multistream);
    if (auto w = co_await secured->channel->write(mux.start()); !w)
      co_return fail({TransportErrc::kIo, "muxer negotiation: " + w.error().message});
    // Must come before the connection is handed out, or the timer would later reset a healthy one.
    clock.timer->cancel();
    // Yamux reads the confirmation off ahead of the first frame.
    auto conn = yamux::YamuxConnection::start(ex, std::move(secured->channel), yamux::Mode::kClient, st.yamux,
                                              std::move(mux), std::move(secured->early_plain));
    co_return UpgradedStream{secured->remote, conn};
  }

  multistream::Listener sec([](const std::string& p) { return p == noise::kProtocolId; }, st.multistream);
  base::Bytes buf(4096);
  while (sec.state() == multistream::State::kNegotiating) {
    auto n = co_await raw->read_some(buf);
    if (!n) co_return fail({TransportErrc::kIo, "security negotiation: " + raw->describe(n.error())});
    if (*n == 0) sec.on_eof();
    else sec.on_bytes(base::BytesView(buf).first(*n));
    // Output is sent even when the input just ended or failed the negotiation, so the peer still
    // gets the answer.
    auto out = sec.take_output();
    if (!out.empty())
      if (auto w = co_await raw->write(out); !w)
        co_return fail({TransportErrc::kIo, "security negotiation: " + raw->describe(w.error())});
  }
  if (sec.state() == multistream::State::kFailed)
    co_return fail({TransportErrc::kSecurity, std::string("security negotiation: ") + multistream::to_string(sec.error())});
  // What the dialer sent right behind its proposal is already in the negotiator, and the handshake
  // must start with it.
  auto secured = co_await noise::handshake(raw, noise::Role::kResponder, *noise, std::move(expected),
                                           sec.take_remaining(), {});
  if (!secured) co_return fail(std::move(secured.error()));
  // Stays valid until the channel is moved into the Yamux connection below.
  ByteChannel* ch = secured->channel.get();
  multistream::Listener mux([](const std::string& p) { return p == yamux::kProtocolId; }, st.multistream);
  base::Bytes plain = std::move(secured->early_plain);
  for (;;) {
    // The first pass uses plaintext that arrived with the handshake, before any read that could
    // otherwise wait for bytes already here.
    if (!plain.empty()) mux.on_bytes(plain);
    plain.clear();
    auto out = mux.take_output();
    if (!out.empty())
      if (auto w = co_await ch->write(out); !w) co_return fail({TransportErrc::kIo, "muxer negotiation: " + w.error().message});
    // Tested after the write, so the final confirmation or refusal leaves before the loop ends.
    if (mux.state() != multistream::State::kNegotiating) break;
    if (auto r = co_await ch->read(plain); !r) co_return fail({TransportErrc::kIo, "muxer negotiation: " + r.error().message});
  }
  if (mux.state() == multistream::State::kFailed)
    co_return fail({TransportErrc::kMuxer, std::string("muxer negotiation: ") + multistream::to_string(mux.error())});
  clock.timer->cancel();
  // Frames the dialer sent right after its muxer proposal are passed on as the first input.
  auto conn = yamux::YamuxConnection::start(ex, std::move(secured->channel), yamux::Mode::kServer, st.yamux,
                                            std::nullopt, mux.take_remaining());
  co_return UpgradedStream{secured->remote, conn};
}

}  // namespace

Upgrader::Upgrader(asio::any_io_executor ex, const Ed25519KeyPair& identity, UpgradeSettings s)
    : ex_(ex), noise_(std::make_shared<const noise::Config>(identity)), s_(s) {}

asio::awaitable<base::Result<UpgradedStream, TransportError>> Upgrader::upgrade(std::shared_ptr<Stream> raw,
                                                                               UpgradeRole role,
                                                                               std::optional<PeerId> expected) const {
  // The arguments are passed by value and the Noise configuration is shared, so a running upgrade
  // does not depend on this object.
  return run(ex_, noise_, s_, std::move(raw), role, std::move(expected));
}

}  // namespace p2p
