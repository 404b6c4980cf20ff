// fuzz-deps: velthorne_agent velthorne_network velthorne_protocol velthorne_base
// The provider's dispatch of one inbound request with arbitrary payload
// bytes: the job answers exactly once, in the reply form of the payload's
// kind (or the loop's overload reply would); a stream that was
// acknowledged ends with one Done or Error frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agent/src/provider/context.hpp"
#include "agent/src/provider/jobs.hpp"
#include "fuzz/check.hpp"
#include "network/src/handle/channel.hpp"
#include "protocol/src/remote_scope.hpp"

namespace {

using namespace agent;
constexpr const char* kSender = "12D3KooWfuzz";

// Echoes the last message in two pieces; model "fail" fails, "throw" faults.
class EchoEngine : public EngineAdapter {
 public:
  std::string_view kind() const override { return "fuzz"; }
  EngineResult<std::vector<EngineModel>> list_models() const override { return std::vector<EngineModel>{}; }
  EngineResult<ChatOutcome> chat(const EngineRequest& r, const OnChunk& on_chunk) const override {
    if (r.model == "throw") throw std::runtime_error("fault");
    const std::string text = r.messages.empty() ? "" : r.messages.back().content;
    on_chunk(text.substr(0, text.size() / 2));
    if (r.model == "fail") return base::err(EngineError::http("fuzz: failed"));
    on_chunk(text.substr(text.size() / 2));
    ChatOutcome o;
    o.output_tokens = text.size();
    return o;
  }
};

struct World {
  network::CommandReceiver rx;
  provider::ContextPtr ctx;
  World() {
    auto [tx, r] = network::bounded_channel<network::SwarmCommand>(network::kCommandChannelCapacity);
    rx = std::move(r);
    network::NodeHandle node;
    node.libp2p_peer_id = "12D3KooWprovider";
    node.commands = std::move(tx);
    node.proxy_queue = std::make_shared<network::SharedProxyQueue>();
    node.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx = std::make_shared<provider::ProviderContext>(provider::ProviderEngine(std::make_shared<EchoEngine>()),
                                                      std::move(node));
    ctx->store = *protocol::store_open_in_memory();
    ctx->aup.max_messages = 16;
    // One sender for every input: polls must not run into its poll rate.
    ratelimit::RateLimitConfig unlimited;
    unlimited.rps = unlimited.burst = 1e12;
    unlimited.max_tracked = 16;
    ctx->fetch_limiter = ratelimit::rate_limiter_new(unlimited);
    ctx->say = [](std::string_view) {};
  }
  // The replies sent for `id` since the last call.
  std::vector<base::Bytes> replies(const std::string& id) {
    std::vector<base::Bytes> out;
    for (;;) {
      auto v = rx.try_receive();
      auto* c = std::get_if<network::SwarmCommand>(&v);
      if (c == nullptr) return out;
      if (auto* r = std::get_if<network::cmd::ProxyRespond>(c); r != nullptr && r->request_id == id) {
        out.push_back(std::move(r->payload));
      }
    }
  }
  base::Bytes run(base::Bytes payload) {
    static std::uint64_t n = 0;
    const std::string id = "proxy-" + std::to_string(n++);
    auto job = provider::make_provider_job(network::InboundProxyRequest{id, kSender, std::move(payload)}, ctx, 4);
    try {
      job.run();
    } catch (...) {
      job.fault();
    }
    auto got = replies(id);
    FUZZ_CHECK(got.size() == 1);
    return got.front();
  }
};

bool serve_body_ends(base::BytesView body) {
  auto chunks = serve::decode_serve_response(body);
  if (!chunks || chunks->empty()) return false;
  const auto& last = chunks->back();
  return std::holds_alternative<serve::DoneChunk>(last) || std::holds_alternative<serve::ErrorChunk>(last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const base::Bytes payload(data, data + size);
  const std::uint8_t kind = payload.empty() ? 0 : payload[0];

  const auto refused = provider::overload_reply(payload);
  // Each kind's own refusal form.
  switch (kind) {
    case 0x13:
    case 0x14:
      FUZZ_CHECK(refused == base::Bytes{0xF4});
      break;
    case 0x11:
      FUZZ_CHECK(refused == base::Bytes{0x02});
      break;
    case 0x12:
      FUZZ_CHECK(refused.size() == 27 && refused[0] == 0x01);
      break;
    case 0x15:
      FUZZ_CHECK(!refused.empty() && refused[0] == '{');
      break;
    default:
      FUZZ_CHECK(refused.size() == 31);
  }

  const base::Bytes reply = world.run(payload);
  switch (kind) {
    case 0x11:
      FUZZ_CHECK(reply.size() >= 1 && reply[0] >= 0x01 && reply[0] <= 0x04);
      FUZZ_CHECK(reply[0] == 0x01 || reply.size() == 1);
      break;
    case 0x12:
      FUZZ_CHECK(!reply.empty() && (reply[0] == 0x00 || reply[0] == 0x01 || serve_body_ends(reply)));
      break;
    case 0x13: {
      auto r = serve::decode_stream_frame(reply);
      FUZZ_CHECK(r.has_value());
      auto* c = std::get_if<serve::StreamChunks>(&*r);
      FUZZ_CHECK(c != nullptr);
      if (c->done) {
        FUZZ_CHECK(serve_body_ends(c->body));
        break;
      }
      // Acknowledged: the generation already ran on this thread, so the
      // stream is complete; it must end with one Done or Error frame.
      FUZZ_CHECK(c->next_index == 0 && c->body.empty());
      auto request = serve::serve_request_from_json(base::BytesView(payload).subspan(1));
      FUZZ_CHECK(request.has_value());
      const auto polled = world.run(serve::encode_stream_poll(request->nonce, 0));
      auto p = serve::decode_stream_frame(polled);
      FUZZ_CHECK(p.has_value());
      if (auto* pc = std::get_if<serve::StreamChunks>(&*p)) {
        FUZZ_CHECK(pc->done && serve_body_ends(pc->body));
      }
      break;
    }
    case 0x14: {
      auto r = serve::decode_stream_frame(reply);
      FUZZ_CHECK(r.has_value());
      break;
    }
    case 0x15:
      FUZZ_CHECK(protocol::remote_scope_ack_from_json(reply).has_value());
      break;
    default:  // 0x10, unknown kinds, empty: a buffered body that ends
      FUZZ_CHECK(serve_body_ends(reply));
      break;
  }
  return 0;
}
