#pragma once
// The updater: the release manifest, its minisign signature (Ed25519 through
// libsodium) and the package it names. Nothing from the network is used
// before its signature verified against the configured public key.
//
// Release manifest (JSON), served at the endpoint, signed by "<endpoint>.minisig":
//   {"version": "0.3.21", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "<minisign .sig text>"}}}
//
// Thread-safety: Updater is used from one task at a time; the fetcher it is
// given must be callable from that task's thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/core/config.hpp"

namespace desktop {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> pk{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signature over BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_sig{};
};

// The configured key: base64 of the public-key file (comment line + key line).
base::Result<MinisignKey, std::string> parse_minisign_pubkey_setting(std::string_view b64);
// The key file's text itself, or just its key line.
base::Result<MinisignKey, std::string> parse_minisign_pubkey(std::string_view text);
base::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// Checks both the data signature and the trusted comment's global signature.
base::Status<std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                                          std::string_view signature_text);

struct UpdateManifest {
  std::string version;  // as written
  SemVer semver;
  std::string notes;
  std::string pub_date;
  std::string url;        // package for this platform
  std::string signature;  // minisign signature text of the package
};

base::Result<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                                std::string_view platform = kUpdatePlatform);

// GET of one URL; the body or an error text.
using Fetcher = std::function<base::Result<std::string, std::string>(const std::string& url)>;

class Updater {
 public:
  Updater(UpdaterSettings settings, SemVer current, Fetcher fetch)
      : settings_(std::move(settings)), current_(std::move(current)), fetch_(std::move(fetch)) {}

  // nullopt: no newer release (or no endpoint configured). Errors: the
  // manifest could not be fetched, its signature is missing or bad, or it
  // does not parse.
  base::Result<std::optional<UpdateManifest>, std::string> check();

  // Fetches the package, verifies it, and writes it to `target` through a
  // temporary sibling and a rename (mode 0755). Returns the path written.
  base::Result<std::string, std::string> download_and_install(const UpdateManifest& m,
                                                              const std::string& target);

 private:
  UpdaterSettings settings_;
  SemVer current_;
  Fetcher fetch_;
};

}  // namespace desktop
