#pragma once
// What request-response needs of a codec: the request and response types,
// their byte forms and the largest body accepted each way. A stream carries
// one request and one response, each ended by its writer closing its side,
// so a codec never sees partial input.
//
//   struct MyCodec {
//     using Request = ...; using Response = ...;
//     std::size_t max_request_size() const; std::size_t max_response_size() const;
//     base::Bytes encode_request(const Request&) const;
//     base::Result<Request, base::Error> decode_request(base::BytesView) const;
//     base::Bytes encode_response(const Response&) const;
//     base::Result<Response, base::Error> decode_response(base::BytesView) const;
//   };
#include <concepts>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace p2p::reqresp {

template <typename C>
concept Codec = requires(const C c, const typename C::Request& rq, const typename C::Response& rs, base::BytesView b) {
  { c.max_request_size() } -> std::convertible_to<std::size_t>;
  { c.max_response_size() } -> std::convertible_to<std::size_t>;
  { c.encode_request(rq) } -> std::same_as<base::Bytes>;
  { c.decode_request(b) } -> std::same_as<base::Result<typename C::Request, base::Error>>;
  { c.encode_response(rs) } -> std::same_as<base::Bytes>;
  { c.decode_response(b) } -> std::same_as<base::Result<typename C::Response, base::Error>>;
};

// Raw bytes both ways, up to a limit each way (tests, simple protocols).
struct BytesCodec {
  using Request = base::Bytes;
  using Response = base::Bytes;
  std::size_t max_request = 1 << 20;
  std::size_t max_response = 1 << 20;
  std::size_t max_request_size() const { return max_request; }
  std::size_t max_response_size() const { return max_response; }
  base::Bytes encode_request(const Request& r) const { return r; }
  base::Result<Request, base::Error> decode_request(base::BytesView b) const { return base::Bytes(b.begin(), b.end()); }
  base::Bytes encode_response(const Response& r) const { return r; }
  base::Result<Response, base::Error> decode_response(base::BytesView b) const { return base::Bytes(b.begin(), b.end()); }
};

}  // namespace p2p::reqresp
