#pragma once
// What request-response needs of a codec: the request and response types and
// how each is read from and written to a stream. A stream carries one
// request and one response; the behaviour closes the writer's side after
// each write. Readers must bound what they buffer (framing.hpp reads a
// length prefix and refuses an oversized frame before its body).
//
//   struct MyCodec {
//     using Request = ...; using Response = ...;
//     awaitable<Result<Request, CodecError>> read_request(Stream&) const;
//     awaitable<Result<Response, CodecError>> read_response(Stream&) const;
//     awaitable<Status<CodecError>> write_request(Stream&, Request) const;
//     awaitable<Status<CodecError>> write_response(Stream&, Response) const;
//   };
#include <concepts>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::reqresp {

// Why a read or write of one message failed, with its display text.
struct CodecError {
  enum class Kind {
    kTooLarge,   // the message is longer than the codec takes
    kTruncated,  // the stream ended inside the message
    kMalformed,  // the bytes are not a message
    kStream,     // the stream failed (`stream` says how)
  };
  Kind kind = Kind::kStream;
  std::string message;
  std::optional<StreamErrc> stream;  // kStream: the stream's error (a refused protocol shows here)
};

template <typename C>
concept Codec = requires(const C c, Stream& s, typename C::Request rq, typename C::Response rs) {
  { c.read_request(s) } -> std::same_as<boost::asio::awaitable<base::Result<typename C::Request, CodecError>>>;
  { c.read_response(s) } -> std::same_as<boost::asio::awaitable<base::Result<typename C::Response, CodecError>>>;
  { c.write_request(s, std::move(rq)) } -> std::same_as<boost::asio::awaitable<base::Status<CodecError>>>;
  { c.write_response(s, std::move(rs)) } -> std::same_as<boost::asio::awaitable<base::Status<CodecError>>>;
};

// Raw bytes both ways, each message running to the end of its writer's
// side, up to a limit each way (tests, simple protocols).
struct BytesCodec {
  using Request = base::Bytes;
  using Response = base::Bytes;
  std::size_t max_request = 1 << 20;
  std::size_t max_response = 1 << 20;
  boost::asio::awaitable<base::Result<Request, CodecError>> read_request(Stream& s) const;
  boost::asio::awaitable<base::Result<Response, CodecError>> read_response(Stream& s) const;
  boost::asio::awaitable<base::Status<CodecError>> write_request(Stream& s, Request r) const;
  boost::asio::awaitable<base::Status<CodecError>> write_response(Stream& s, Response r) const;
};

// Raw bytes both ways, each message one frame of a 4-byte big-endian length
// and the body (framing.hpp), up to a limit each way; a longer prefix fails
// with `too_large` as its text.
struct FramedBytesCodec {
  using Request = base::Bytes;
  using Response = base::Bytes;
  std::size_t max_request = 1 << 20;
  std::size_t max_response = 1 << 20;
  std::string too_large = "message exceeds MAX_MSG_SIZE";
  boost::asio::awaitable<base::Result<Request, CodecError>> read_request(Stream& s) const;
  boost::asio::awaitable<base::Result<Response, CodecError>> read_response(Stream& s) const;
  boost::asio::awaitable<base::Status<CodecError>> write_request(Stream& s, Request r) const;
  boost::asio::awaitable<base::Status<CodecError>> write_response(Stream& s, Response r) const;
};

}  // namespace p2p::reqresp
