#pragma once
// Test-only minisign signer: makes keys and signature files in the format
// the updater checks, so tests can sign manifests and packages.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop::testkit {

struct SigningKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
};

SigningKey make_key();
// base64 of the public-key file (the updater's setting).
std::string pubkey_setting(const SigningKey& k);
// The four-line signature file; `prehashed` picks "ED" over "Ed".
std::string sign(const SigningKey& k, std::string_view data, std::string_view trusted_comment = "timestamp:1",
                 bool prehashed = true);

}  // namespace desktop::testkit
