/*
 * Answers the node's network commands from tables and scripts that a test fills in, and supplies a
 * provider that behaves normally unless told otherwise. A command reaches serve() on the node's
 * thread, which looks up the answer under mu_ and sends it after the lock is released. For a
 * forward, the Reply, Fail or Hold of the peer's script decides what becomes of the caller's
 * reply. ModelProvider hands out such a script and shares one Impl with it, so limits and receipt
 * rules set during a run affect the next answer. Set a peer's script before the first forward to
 * it, or that forward fails.
 */
#include "agent/tests/fakes/consumer_net.hpp"

#include "agent/src/adapter/chat_json.hpp"
#include "base/hex.hpp"

namespace fakes {

// The node is created in the body, once the mutex and the tables exist, because its thread calls
// serve(). The callback keeps this, so the object has to stay at one address.
ConsumerNet::ConsumerNet(network::IdentityPtr identity) {
  node_ = std::make_unique<network::testing::FakeNode>([this](network::SwarmCommand c) { serve(std::move(c)); },
                                                       std::move(identity));
}

ConsumerNet::~ConsumerNet() {
  // The node has to stop before held_ is cleared: serve() runs on its thread and could otherwise
  // park another reply or use members that are being destroyed.
  node_->stop();
  std::lock_guard<std::mutex> lock(mu_);
  held_.clear();
}

void ConsumerNet::discovery(const std::string& model, network::CandidatesResult r) {
  std::lock_guard<std::mutex> lock(mu_);
  discovery_.insert_or_assign(model, std::move(r));
}

void ConsumerNet::registry(const std::string& model, network::CandidatesResult r) {
  std::lock_guard<std::mutex> lock(mu_);
  registry_.insert_or_assign(model, std::move(r));
}

void ConsumerNet::peer(const std::string& libp2p_peer_id, PeerScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.insert_or_assign(libp2p_peer_id, std::move(script));
}

// A peer given both kinds of script is answered by this one, since serve() tests the asynchronous
// script first.
void ConsumerNet::peer_async(const std::string& libp2p_peer_id, AsyncPeerScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  async_scripts_.insert_or_assign(libp2p_peer_id, std::move(script));
}

int ConsumerNet::discover_calls(const std::string& model) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = discover_calls_.find(model);
  return it == discover_calls_.end() ? 0 : it->second;
}

int ConsumerNet::registry_calls(const std::string& model) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = registry_calls_.find(model);
  return it == registry_calls_.end() ? 0 : it->second;
}

int ConsumerNet::forget_calls(const std::string& model) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = forget_calls_.find(model);
  return it == forget_calls_.end() ? 0 : it->second;
}

std::vector<base::Bytes> ConsumerNet::requests(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = requests_.find(peer);
  return it == requests_.end() ? std::vector<base::Bytes>{} : it->second;
}

// Takes no lock of its own: requests() locks mu_, which is not recursive, and returns a copy.
std::vector<std::uint8_t> ConsumerNet::kinds(const std::string& peer) const {
  std::vector<std::uint8_t> out;
  for (const auto& r : requests(peer)) out.push_back(kind_of(r));
  return out;
}

void ConsumerNet::serve(network::SwarmCommand c) {
  // Counts the call and copies the result out under mu_; the caller sends it once the lock is
  // gone. A model missing from the table is still counted.
  auto answer_list = [this](std::map<std::string, network::CandidatesResult>& table,
                            std::map<std::string, int>& calls, const std::string& model) {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls[model];
    auto it = table.find(model);
    return it == table.end() ? network::CandidatesResult(std::vector<network::ProviderCandidate>{}) : it->second;
  };
  if (auto* d = std::get_if<network::cmd::DiscoverProviders>(&c)) {
    d->reply.send(answer_list(discovery_, discover_calls_, d->model_id));
  } else if (auto* q = std::get_if<network::cmd::QueryRegistry>(&c)) {
    q->reply.send(answer_list(registry_, registry_calls_, q->model_id));
  } else if (auto* f = std::get_if<network::cmd::ForgetDiscovery>(&c)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the counter changes. The discovery table keeps its entry, so a later discovery of the
      // model gets the same answer again.
      ++forget_calls_[f->model_id];
    }
    f->reply.send(network::Ack{});
  } else if (auto* p = std::get_if<network::cmd::ProxyForward>(&c)) {
    PeerScript script;
    AsyncPeerScript later;
    {
      // Scripts are copied out and run without mu_, so a script may call requests() or peer() on
      // this object without deadlock. The payload is recorded first, so even a forward that finds
      // no route shows up in requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_[p->peer_id].push_back(p->payload);
      auto it = scripts_.find(p->peer_id);
      if (it != scripts_.end()) script = it->second;
      if (auto a = async_scripts_.find(p->peer_id); a != async_scripts_.end()) later = a->second;
    }
    if (later) {
      // std::function needs a copyable callable, so the reply sits behind a shared pointer and
      // every copy of the answer refers to the same one. An answer of Hold matches neither branch
      // and sends nothing.
      auto reply = std::make_shared<network::Reply<network::BytesResult>>(std::move(p->reply));
      later(p->payload, [reply](Action a) {
        if (auto* r = std::get_if<Reply>(&a)) {
          reply->send(network::BytesResult(std::move(r->bytes)));
        } else if (auto* e = std::get_if<Fail>(&a)) {
          reply->send(base::err(std::move(e->text)));
        }
      });
      return;
    }
    if (!script) {
      p->reply.send(base::err("no route to " + p->peer_id));
      return;
    }
    Action a = script(p->payload);
    if (auto* r = std::get_if<Reply>(&a)) {
      p->reply.send(network::BytesResult(std::move(r->bytes)));
    } else if (auto* e = std::get_if<Fail>(&a)) {
      p->reply.send(base::err(std::move(e->text)));
    } else {
      // Hold: the reply is parked so that it outlives this call; the destructor releases it.
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(std::move(p->reply));
    }
  }
}

base::Bytes text_frame(const std::string& text) {
  return agent::serve::encode_serve_frame(agent::serve::TextChunk{text});
}

base::Bytes done_frame(std::uint64_t tokens, std::uint64_t provider_serve_ns) {
  agent::serve::DoneChunk d;
  d.tokens = tokens;
  d.metrics.provider_serve_ns = provider_serve_ns;
  d.metrics.engine.eval_count = tokens;
  return agent::serve::encode_serve_frame(d);
}

base::Bytes error_frame(const std::string& text) {
  return agent::serve::encode_serve_frame(agent::serve::ErrorChunk{text});
}

base::Bytes tool_calls_frame(const std::vector<agent::ToolCall>& calls) {
  return agent::serve::encode_serve_frame(agent::serve::ToolCallsChunk{calls});
}

base::Bytes body_of(const std::vector<base::Bytes>& frames) { return agent::serve::concat_serve_frames(frames); }

// next_index counts frames from the start of the generation, not those in this reply: frames 2 to
// 4 sent together go with next_index 5.
base::Bytes chunks_reply(std::uint32_t next_index, bool done, const std::vector<base::Bytes>& frames) {
  return agent::serve::encode_stream_frame(agent::serve::StreamChunks{next_index, done, body_of(frames)});
}

std::uint8_t kind_of(base::BytesView payload) { return payload.empty() ? 0 : payload[0]; }

PeerScript stream_peer(Action open, std::function<Action(std::uint32_t cursor, int nth)> on_poll) {
  // Shared because serve() copies the script for each forward: a counter held by value would start
  // again at 0 every time.
  auto polls = std::make_shared<int>(0);  // the node's one thread runs scripts
  return [open = std::move(open), on_poll = std::move(on_poll), polls](base::BytesView payload) -> Action {
    if (kind_of(payload) == 0x13) return open;
    if (auto p = agent::serve::parse_stream_poll(payload)) return on_poll(p->index, ++*polls);
    return Reply{agent::serve::error_body(agent::serve::kUnsupportedMethod)};
  };
}

struct ModelProvider::Impl {
  p2p::Ed25519KeyPair key = p2p::Ed25519KeyPair::generate();
  std::vector<base::Bytes> frames;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::size_t produced = 0;      // guarded by mu
  std::size_t per_poll = 0;      // guarded by mu
  std::uint32_t max_cursor = 0;  // guarded by mu
  std::vector<protocol::Receipt> receipts;  // guarded by mu
  std::function<std::optional<Action>(const protocol::Receipt&, int)> receipt_rule;  // guarded by mu

  // Looks at every frame before `end`, not just those a poll is about to send, so a consumer
  // already at the end is still told the stream is done. With text, text, done the result is false
  // for 2 and true for 3.
  bool is_final(std::size_t end) const {
    for (std::size_t i = 0; i < end; ++i) {
      const auto t = kind_of(frames[i]);
      if (t == agent::serve::kFrameDone || t == agent::serve::kFrameError) return true;
    }
    return false;
  }

  Action poll(base::BytesView payload) {
    auto p = agent::serve::parse_stream_poll(payload);
    if (!p) return Reply{agent::serve::encode_stream_frame(agent::serve::StreamNotFound{})};
    std::unique_lock<std::mutex> lock(mu);
    // With 5 frames and 2 per poll, successive polls end at 2, 4 and 5. A per_poll of 0 leaves the
    // count as it was.
    produced = std::min(produced + per_poll, frames.size());
    // Kept as a maximum, so a repeated poll from an older cursor cannot undo what wait_cursor()
    // waits for.
    max_cursor = std::max(max_cursor, p->index);
    cv.notify_all();
    const std::size_t end = produced;
    // A cursor past the end is pulled back to it, giving an empty range. With 4 frames produced,
    // cursor 1 gets frames 1 to 3 and cursor 9 gets none; both answers carry next index 4.
    const std::size_t from = std::min<std::size_t>(p->index, end);
    std::vector<base::Bytes> out(frames.begin() + static_cast<std::ptrdiff_t>(from),
                                 frames.begin() + static_cast<std::ptrdiff_t>(end));
    return Reply{chunks_reply(static_cast<std::uint32_t>(end), is_final(end), out)};
  }

  // Decodes by fixed offsets: the kind at 0, 32-byte fields at 1 and 33, the nonce at 65, 64-bit
  // numbers at 81 and 89, the consumer's signature at 97, the model length at 161. A co-signed
  // answer is 0x00 and the signature; a failed decode gives 0x01 and a letter.
  Action receipt(base::BytesView payload) {
    if (payload.size() < 163) return Reply{base::Bytes{0x01, 'x'}};
    // Little-endian: bytes 2C 01 read as 0x2C + 0x01 * 256 = 300. The cast comes before the shift
    // because an int cannot be shifted by up to 56 bits.
    auto le = [&](std::size_t at, int n) {
      std::uint64_t v = 0;
      for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(payload[at + static_cast<std::size_t>(i)]) << (8 * i);
      return v;
    };
    const std::size_t model_len = static_cast<std::size_t>(le(161, 2));
    protocol::ReceiptNonce nonce{};
    std::copy(payload.begin() + 65, payload.begin() + 81, nonce.begin());
    std::string model(payload.begin() + 163, payload.begin() + 163 + static_cast<std::ptrdiff_t>(model_len));
    auto r = protocol::receipt_new(payload.subspan(1, 32), payload.subspan(33, 32), model, le(81, 8), nonce, le(89, 8));
    if (!r) return Reply{base::Bytes{0x01, 'k'}};
    std::copy(payload.begin() + 97, payload.begin() + 161, r->consumer_sig.begin());
    std::function<std::optional<Action>(const protocol::Receipt&, int)> rule;
    int nth = 0;
    {
      // Numbering under the same lock as the append makes nth the receipt's 1-based place in
      // receipts(). The rule is copied so that it runs unlocked and may itself call receipts().
      std::lock_guard<std::mutex> lock(mu);
      receipts.push_back(*r);
      nth = static_cast<int>(receipts.size());
      rule = receipt_rule;
    }
    if (rule) {
      if (auto a = rule(*r, nth)) return std::move(*a);
    }
    const auto sig = key.sign(protocol::receipt_cosigning_bytes(*r, r->consumer_sig));
    base::Bytes out{0x00};
    out.insert(out.end(), sig.begin(), sig.end());
    return Reply{std::move(out)};
  }

  Action answer(base::BytesView payload) {
    switch (kind_of(payload)) {
      case 0x13:
        return Reply{chunks_reply(0, false, {})};
      case 0x14:
        return poll(payload);
      case 0x10:
      case 0x11: {
        // Both kinds send only the frames produced so far, so a limit from produce_up_to() cuts
        // the body short. Kind 0x11 puts a 0x01 byte in front.
        std::lock_guard<std::mutex> lock(mu);
        const auto end = frames.begin() + static_cast<std::ptrdiff_t>(produced);
        base::Bytes body = body_of(std::vector<base::Bytes>(frames.begin(), end));
        if (kind_of(payload) == 0x10) return Reply{std::move(body)};
        base::Bytes ready{0x01};
        ready.insert(ready.end(), body.begin(), body.end());
        return Reply{std::move(ready)};
      }
      case 0x12:
        return receipt(payload);
      default:
        return Reply{agent::serve::error_body(agent::serve::kUnsupportedMethod)};
    }
  }
};

// Everything counts as produced from the start. The frames and the key do not change after this,
// so they need no lock.
ModelProvider::ModelProvider(std::vector<base::Bytes> frames, std::optional<std::array<std::uint8_t, 32>> seed)
    : impl_(std::make_shared<Impl>()) {
  if (seed) impl_->key = p2p::Ed25519KeyPair::from_seed(*seed);
  impl_->frames = std::move(frames);
  impl_->produced = impl_->frames.size();
}

// The script owns a share of the Impl, so it keeps working after the ModelProvider is gone.
PeerScript ModelProvider::script() const {
  return [impl = impl_](base::BytesView payload) { return impl->answer(payload); };
}

std::string ModelProvider::public_key_hex() const { return base::hex_encode(impl_->key.public_key().bytes); }

const p2p::Ed25519KeyPair& ModelProvider::key() const { return impl_->key; }

// Can also lower the count. A pace set by produce_on_poll() stays in force, so later polls add to
// this value.
void ModelProvider::produce_up_to(std::size_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->produced = std::min(n, impl_->frames.size());
}

void ModelProvider::produce_on_poll(std::size_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->per_poll = n;
  impl_->produced = 0;
}

// Returns false on time-out. Index 0 is satisfied before any poll, as max_cursor starts at 0.
bool ModelProvider::wait_cursor(std::uint32_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->max_cursor >= index; });
}

std::vector<protocol::Receipt> ModelProvider::receipts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->receipts;
}

// An empty function restores plain co-signing.
void ModelProvider::on_receipt(std::function<std::optional<Action>(const protocol::Receipt&, int nth)> rule) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->receipt_rule = std::move(rule);
}

}  // namespace fakes
