#pragma once
// The registry protocol's codec ("/velthorne/registry/1.0.0"): a node asks a
// registry peer for the signed peer records of one model's providers. Each
// message is one frame (4-byte big-endian length, then compact JSON) of at
// most kMaxMsgSize bytes. Records are not verified here; the event loop
// checks each before use. Runs on the stream's io_context thread; the JSON
// forms are pure functions.
#include <cstddef>
#include <string>
#include <vector>

#include "network/src/proxy/frame.hpp"
#include "protocol/src/peer_record.hpp"

namespace network::registry {

struct RegistryQuery {
  std::string model_id;
  bool operator==(const RegistryQuery&) const = default;
};

struct RegistryReply {
  std::vector<protocol::PeerRecord> records;  // in the registry's order
  bool operator==(const RegistryReply&) const = default;
};

inline constexpr std::size_t kMaxMsgSize = 1'048'576;  // 1 MiB
inline constexpr const char* kTooLargeText = "registry message exceeds MAX_MSG_SIZE";

// {"model_id":"..."} and {"records":[...]}, no white space.
std::string registry_query_json(const RegistryQuery& q);
std::string registry_reply_json(const RegistryReply& r);
// An object by key (other keys skipped) or an array of the one field; only
// JSON white space may follow. The error is the JSON reader's text.
base::Result<RegistryQuery, std::string> registry_query_from_json(base::BytesView body);
base::Result<RegistryReply, std::string> registry_reply_from_json(base::BytesView body);

// One frame of at most kMaxMsgSize bytes, reserved whole once the length passed.
boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_registry_frame(p2p::Stream& s);

boost::asio::awaitable<base::Result<RegistryQuery, FrameError>> registry_read_request(p2p::Stream& s);
boost::asio::awaitable<base::Result<RegistryReply, FrameError>> registry_read_response(p2p::Stream& s);
// Writes one frame and closes the sending side.
boost::asio::awaitable<base::Status<FrameError>> registry_write_request(p2p::Stream& s, RegistryQuery q);
boost::asio::awaitable<base::Status<FrameError>> registry_write_response(p2p::Stream& s, RegistryReply r);

// The codec value the request-response behaviour runs (JSON bodies).
struct RegistryCodec {
  using Request = RegistryQuery;
  using Response = RegistryReply;
  std::size_t max_request_size() const { return kMaxMsgSize; }
  std::size_t max_response_size() const { return kMaxMsgSize; }
  // A registry body is reserved whole once its length passed the limit.
  std::size_t read_chunk() const { return kMaxMsgSize; }
  const char* too_large_text() const { return kTooLargeText; }
  base::Bytes encode_request(const Request& q) const { return base::to_bytes(registry_query_json(q)); }
  base::Bytes encode_response(const Response& r) const { return base::to_bytes(registry_reply_json(r)); }
  base::Result<Request, base::Error> decode_request(base::BytesView b) const;
  base::Result<Response, base::Error> decode_response(base::BytesView b) const;
};

}  // namespace network::registry
