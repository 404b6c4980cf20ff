// AutoNAT v2 messages against hand-encoded bytes (fixed64 nonces little-endian).
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/autonat/codec.hpp"

namespace p2p::autonat {
namespace VELTHORNE_UNITY_ID {

// Dereferences the decode result unchecked, so pass only valid hex; an empty string gives empty
// bytes.
base::Bytes unhex(std::string_view s) { return *base::hex_decode(s); }

TEST(AutonatCodec, MessagesMatchHandEncodedBytes) {
  const auto addr = unhex("0401020304060fa1");  // /ip4/1.2.3.4/tcp/4001
  struct Case {
    const char* name;
    Message msg;
    std::string hex;
  };
  // Zero fields are left out, so the rejected response carries only its status. Varints put the
  // low seven bits first: a0 8d 06 is 32 + 13*128 + 6*16384 = 100000. An empty response still
  // writes its tag and a zero length, which tells the decoder which message it is.
  const Case cases[] = {
      {"dial request", DialRequest{{addr}, 0x0102030405060708},
       "0a13" "0a08" "0401020304060fa1" "11" "0807060504030201"},
      {"dial response ok", DialResponse{ResponseStatus::kOk, 1, DialStatus::kOk}, "1208" "08c801" "1001" "18c801"},
      {"dial response rejected", DialResponse{ResponseStatus::kRequestRejected, 0, DialStatus::kUnused},
       "1202" "0864"},
      {"dial data request", DialDataRequest{0, 100000}, "1a04" "10a08d06"},
      {"dial data response", DialDataResponse{unhex("000000")}, "2205" "0a03000000"},
      {"empty dial response", DialResponse{}, "1200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::hex_encode(encode(c.msg)), c.hex);
    auto back = decode_message(unhex(c.hex));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.msg);
  }
  EXPECT_EQ(base::hex_encode(encode(DialBack{0x0102030405060708})), "090807060504030201");
  EXPECT_EQ(decode_dial_back(unhex("090807060504030201")).value().nonce, 0x0102030405060708u);
  // With no outer message to choose, a default response is zero bytes and decodes back to status
  // 0, whereas decode_message refuses empty input.
  EXPECT_EQ(base::hex_encode(encode(DialBackResponse{})), "");
  EXPECT_EQ(decode_dial_back_response(unhex("")).value().status, 0u);
}

TEST(AutonatCodec, MalformedRefused) {
  struct Case {
    const char* name;
    std::string hex;
  };
  // The index case encodes 16 << 28 = 2^32, one past the 32-bit maximum. The truncated nonce has
  // four of its eight bytes.
  const Case cases[] = {
      {"no member", ""},
      {"only unknown member", "2a00"},
      {"truncated nonce", "0a05" "1104030201"},
      {"addr index above 32 bits", "1206" "108080808010"},
      {"truncated outer", "0a13"},
      {"wire type 7", "0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_message(unhex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Errc::kMalformed);
  }
  // A fixed64 tag with one byte after it, then a varint tag with no value.
  EXPECT_FALSE(decode_dial_back(unhex("0901")));
  EXPECT_FALSE(decode_dial_back_response(unhex("08")));
}

}  // namespace
}  // namespace p2p::autonat
