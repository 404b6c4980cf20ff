/*
 * Turns registry queries and replies into compact JSON and back, and carries them as frames.
 * Writing builds the text by hand and gives it to write_frame; reading takes a whole frame and
 * parses it through a static field table for the type. The stream functions report failures as
 * FrameError, while the RegistryCodec methods work on bare bodies and report base::Error.
 */
#include "network/src/registry_proto/codec.hpp"

#include "base/json.hpp"

namespace network::registry {
namespace {

namespace bj = base::json;

const bj::StructSpec<RegistryQuery>& query_spec() {
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const bj::StructSpec<RegistryQuery> spec{
      "RegistryQuery",
      {{"model_id", bj::Presence::kRequired,
        [](bj::Reader& r, RegistryQuery& q) { return bj::read_string(r, q.model_id); }}}};
  return spec;
}

const bj::StructSpec<RegistryReply>& reply_spec() {
  static const bj::StructSpec<RegistryReply> spec{
      "RegistryReply",
      {{"records", bj::Presence::kRequired, [](bj::Reader& r, RegistryReply& out) {
          // Each array element is read by the protocol's own record reader, so the record format
          // is defined in one place.
          return bj::read_seq(r, out.records,
                              [](bj::Reader& rr, protocol::PeerRecord& rec) { return protocol::read_peer_record(rr, rec); });
        }}}};
  return spec;
}

template <typename T>
base::Result<T, std::string> from_json(base::BytesView body, const bj::StructSpec<T>& spec) {
  auto r = bj::struct_from_json(base::as_chars(body), spec);
  // The reader's error is flattened to text here; each caller wraps that text in its own error
  // type.
  if (!r) return base::err(r.error().to_string());
  return std::move(*r);
}

FrameError invalid_data(std::string message) { return FrameError{FrameErrc::kInvalidData, std::nullopt, std::move(message)}; }

}  // namespace

std::string registry_query_json(const RegistryQuery& q) {
  std::string out;
  out.reserve(128);
  out += "{\"model_id\":";
  // write_string adds the surrounding quotes, which is why none are written here.
  bj::write_string(out, q.model_id);
  out += '}';
  return out;
}

std::string registry_reply_json(const RegistryReply& r) {
  std::string out;
  out.reserve(128);
  out += "{\"records\":[";
  for (std::size_t i = 0; i < r.records.size(); ++i) {
    // The comma goes before every record but the first; no records at all gives {"records":[]}.
    if (i) out += ',';
    out += protocol::peer_record_to_json(r.records[i]);
  }
  out += "]}";
  return out;
}

base::Result<RegistryQuery, std::string> registry_query_from_json(base::BytesView body) {
  return from_json(body, query_spec());
}

base::Result<RegistryReply, std::string> registry_reply_from_json(base::BytesView body) {
  return from_json(body, reply_spec());
}

boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_registry_frame(p2p::Stream& s) {
  // With the chunk equal to the limit, an accepted body is always one piece: 300000 bytes are
  // reserved at once rather than in steps.
  return read_frame(s, kMaxMsgSize, kMaxMsgSize, kTooLargeText);
}

boost::asio::awaitable<base::Result<RegistryQuery, FrameError>> registry_read_request(p2p::Stream& s) {
  auto body = co_await read_registry_frame(s);
  if (!body) co_return base::err(std::move(body).error());
  auto q = registry_query_from_json(*body);
  // Bad JSON has the same error kind as an oversized frame; only the message tells them apart.
  if (!q) co_return base::err(invalid_data(std::move(q).error()));
  co_return std::move(*q);
}

boost::asio::awaitable<base::Result<RegistryReply, FrameError>> registry_read_response(p2p::Stream& s) {
  auto body = co_await read_registry_frame(s);
  if (!body) co_return base::err(std::move(body).error());
  auto r = registry_reply_from_json(*body);
  if (!r) co_return base::err(invalid_data(std::move(r).error()));
  co_return std::move(*r);
}

boost::asio::awaitable<base::Status<FrameError>> registry_write_request(p2p::Stream& s, RegistryQuery q) {
  // A named local, because as_bytes only views the text and the coroutine must keep it alive until
  // the write ends.
  const std::string body = registry_query_json(q);
  co_return co_await write_frame(s, base::as_bytes(body));
}

boost::asio::awaitable<base::Status<FrameError>> registry_write_response(p2p::Stream& s, RegistryReply r) {
  const std::string body = registry_reply_json(r);
  co_return co_await write_frame(s, base::as_bytes(body));
}

// Takes a body whose length prefix has already been removed.
base::Result<RegistryQuery, base::Error> RegistryCodec::decode_request(base::BytesView b) const {
  auto q = registry_query_from_json(b);
  if (!q) return base::err_text(std::move(q).error());
  return std::move(*q);
}

base::Result<RegistryReply, base::Error> RegistryCodec::decode_response(base::BytesView b) const {
  auto r = registry_reply_from_json(b);
  if (!r) return base::err_text(std::move(r).error());
  return std::move(*r);
}

}  // namespace network::registry
