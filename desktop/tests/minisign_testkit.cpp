/*
 * Makes minisign keys and signatures in memory with libsodium. make_key comes first, as it also
 * initialises the library; its random id is copied into both the public key text and each
 * signature, which ties the two together.
 */
#include "minisign_testkit.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace desktop::testkit {
namespace {
std::string b64(const std::uint8_t* p, std::size_t n) {
  // The encoded length counts the closing NUL that libsodium writes, so 42 bytes need 57
  // characters; the resize drops it.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
}  // namespace

SigningKey make_key() {
  if (sodium_init() < 0) std::abort();
  SigningKey k;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  randombytes_buf(k.id.data(), k.id.size());
  return k;
}

std::string pubkey_setting(const SigningKey& k) {
  // 2 algorithm bytes + 8 id bytes + 32 key bytes = 42.
  std::uint8_t blob[42] = {'E', 'd'};
  std::memcpy(blob + 2, k.id.data(), 8);
  std::memcpy(blob + 10, k.pk.data(), 32);
  std::string file = "untrusted comment: minisign public key TEST\n" + b64(blob, sizeof blob) + "\n";
  // Encoded a second time, comment line included.
  return b64(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

std::string sign(const SigningKey& k, std::string_view data, std::string_view trusted_comment, bool prehashed) {
  std::uint8_t sig[74] = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  std::memcpy(sig + 2, k.id.data(), 8);
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  if (prehashed) {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, msg, data.size(), nullptr, 0);
    crypto_sign_detached(sig + 10, nullptr, h, sizeof h, k.sk.data());
  } else {
    crypto_sign_detached(sig + 10, nullptr, msg, data.size(), k.sk.data());
  }
  // The second signature covers the 64 signature bytes followed by the trusted comment without its
  // label, so changing either breaks it.
  std::vector<std::uint8_t> global(sig + 10, sig + 74);
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  std::uint8_t gsig[64];
  crypto_sign_detached(gsig, nullptr, global.data(), global.size(), k.sk.data());
  return "untrusted comment: signature from test key\n" + b64(sig, sizeof sig) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + b64(gsig, sizeof gsig) + "\n";
}

}  // namespace desktop::testkit
