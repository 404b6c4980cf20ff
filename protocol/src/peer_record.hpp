#pragma once
// The signed record a node publishes for each model it serves: JSON and CBOR
// forms, canonical signing text, signing, verification and the DHT keys.
// Errors are plain texts. Pure functions; callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "protocol/src/sig.hpp"

namespace protocol {

class JsonObject;

struct PeerRecord {
  std::string peer_id;  // product-level peer id of the publisher
  std::string model_id;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> operator_id;
  std::optional<std::string> region;
  double load_pct = 0;
  std::string daemon_mode = "policy";
  std::string runtime_backend = "toy_cpu";
  std::string runtime_target;
  std::string runtime_model_id;
  std::string quantization_mode;
  std::uint32_t quantization_bits = 0;
  bool runtime_gpu_available = false;
  double runtime_estimated_tokens_per_sec = 0;
  std::uint64_t runtime_estimated_memory_mb = 0;
  std::string canonical_model_id;
  std::uint32_t context_length = 0;
  std::uint32_t max_output_tokens = 0;
  double throughput_tok_s = 0;
  std::uint32_t queue_depth = 0;
  std::string hardware_class;
  double privacy_noise_variance = 0;
  double reputation_score = 0;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;
  std::uint32_t total_layers = 0;
  std::string nat_type = "unknown";
  bool requires_relay = false;
  std::string relay_address;
  std::string host_ipv6;
  std::string peer_public_key;
  std::string libp2p_peer_id;
  std::string public_key;  // 64 lower-case hex
  std::string signature;   // URL-safe padded base64
  std::uint8_t sig_alg = 1;
  std::uint64_t updated_unix_ms = 0;

  bool operator==(const PeerRecord&) const = default;
};

inline constexpr std::size_t kPeerRecordFields = 37;

// Reads one CBOR item from the start (trailing bytes ignored); "cbor decode: {}".
base::Result<PeerRecord, std::string> peer_record_from_cbor(base::BytesView bytes);
// JSON text; the reader's error text.
base::Result<PeerRecord, std::string> peer_record_from_json_slice(base::BytesView bytes);
base::Result<PeerRecord, std::string> peer_record_from_json_text(std::string_view text);
// A parsed JSON value (e.g. the "record" member of a gossip envelope).
base::Result<PeerRecord, std::string> peer_record_from_json_reader(const nlohmann::json& value);
// Reads a record at the reader's position (for embedding in other documents).
base::json::St read_peer_record(base::json::Reader& r, PeerRecord& out);

std::string peer_record_to_json(const PeerRecord& r);
base::Bytes peer_record_to_cbor(const PeerRecord& r);
std::string peer_record_signing_text(const PeerRecord& r);

// Sets public_key, libp2p_peer_id and sig_alg from the identity seed and signs.
base::Result<PeerRecord, std::string> sign_peer_record(PeerRecord r, const Ed25519Seed& seed);
// Success, or the first failing check's text. A record whose model id is not
// of the shape below is refused too ("model_id refused: {}").
base::Result<void, std::string> verify_peer_record(const PeerRecord& r);

// The shape of a model id a record may carry: 1 to 256 bytes of ASCII
// letters, digits and ". _ - : / + @", the first a letter or digit. Every
// engine's own names fit; what does not is no model anyone asks for, and
// could only be there to sort first or to fool a reader.
inline constexpr std::size_t kMaxModelIdBytes = 256;
// Why `model_id` is not of that shape (the text names no byte of it), or nothing.
std::optional<std::string> model_id_shape_error(std::string_view model_id);

// "/velthorne/model/{model_id}/{libp2p_peer_id}" and "/velthorne/model/{model_id}".
base::Bytes dht_record_key(std::string_view model_id, std::string_view libp2p_peer_id);
base::Bytes dht_provider_key(std::string_view model_id);

inline PeerRecord peer_record_clone(const PeerRecord& r) { return r; }

struct KnownProvider {
  std::string model_id;
  std::string velthorne_peer_id;
  std::string libp2p_peer_id;
};
// Writes the member "known_providers" into an object being built.
void json_field_known_providers(JsonObject& o, const std::vector<KnownProvider>& providers);

}  // namespace protocol
