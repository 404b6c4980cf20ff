/*
 * Checks for a newer release and installs one, trusting only bytes signed by the configured
 * minisign key. The check fetches a manifest and its detached signature, verifies the raw text,
 * then parses it and compares versions. The manifest it returns carries the package's url and
 * signature text, which the install step takes as input and verifies against the same key before
 * it touches the disk. The parsers underneath share no state and report failures as error texts.
 */
#include "desktop/core/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop {
namespace {

// Strict decode: the whole input must be base64 with its padding. The buffer holds three bytes per
// full group of four characters plus three spare, so 56 characters get 45 bytes, and the 42 really
// decoded set the final size.
base::Result<std::vector<std::uint8_t>, std::string> b64_decode(std::string_view s) {
  std::vector<std::uint8_t> out(s.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it can't decode and still reports
  // success, so trailing junk shows only by comparing that pointer with the end of the input.
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s.data() + s.size())
    return base::err(std::string("invalid base64"));
  out.resize(len);
  return out;
}

// Lines of a minisign file, "\r\n" tolerated, blank lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\n\r\nb" gives "a" and
  // "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Runs sodium_init once per process, on first use, and keeps the outcome: a failed start isn't
// retried. A return of 1 means already initialised, hence the test for >= 0.
bool ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// A lone line is taken as the key itself; with more lines the first must be the comment and the
// last is the key.
base::Result<MinisignKey, std::string> parse_minisign_pubkey(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.empty()) return base::err(std::string("public key is empty"));
  std::string_view key_line = lines.back();
  if (lines.size() > 1 && lines[0].rfind("untrusted comment:", 0) != 0)
    return base::err(std::string("public key file has no comment line"));
  auto raw = b64_decode(key_line);
  // 42 bytes are the two algorithm letters, an 8-byte key id and the 32-byte Ed25519 key, which
  // gives the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return base::err(std::string("public key is not a minisign Ed25519 key"));
  MinisignKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.pk.data(), raw->data() + 10, 32);
  return k;
}

// Two layers of base64: the outer one yields the key file's text, whose key line is decoded again.
// The result is copied out, so the decoded buffer may go away on return.
base::Result<MinisignKey, std::string> parse_minisign_pubkey_setting(std::string_view b64) {
  auto file = b64_decode(b64);
  if (!file) return base::err(std::string("updater public key setting is not base64"));
  return parse_minisign_pubkey(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// The four lines are fixed in order: untrusted comment, signature, trusted comment, global
// signature.
base::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return base::err(std::string("signature must have four lines"));
  if (lines[0].rfind("untrusted comment:", 0) != 0)
    return base::err(std::string("signature has no untrusted comment"));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return base::err(std::string("signature has no trusted comment"));
  auto raw = b64_decode(lines[1]);
  // 74 = 2 algorithm letters + 8 key id + 64 signature.
  if (!raw || raw->size() != 74) return base::err(std::string("signature line is malformed"));
  MinisignSignature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') s.prehashed = true;
  else return base::err(std::string("signature algorithm is not supported"));
  std::memcpy(s.id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  // The prefix is cut off because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = b64_decode(lines[3]);
  if (!global || global->size() != 64) return base::err(std::string("global signature is malformed"));
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

base::Status<std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                                          std::string_view signature_text) {
  if (!ensure_sodium()) return base::err(std::string("crypto library failed to start"));
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return base::err(sig.error());
  // Comparing ids first tells a wrong key apart from altered data.
  if (sig->id != key.id) return base::err(std::string("signature was made by another key"));
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig->prehashed) {
    unsigned char h[crypto_generichash_BYTES_MAX];
    // Unkeyed BLAKE2b at its full 64 bytes; the length must match the signer's, since the hash
    // itself is the signed message.
    crypto_generichash(h, sizeof h, msg, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->sig.data(), h, sizeof h, key.pk.data());
  } else {
    rc = crypto_sign_verify_detached(sig->sig.data(), msg, data.size(), key.pk.data());
  }
  if (rc != 0) return base::err(std::string("signature does not match the data"));
  // The global signature is over the 64 signature bytes followed directly by the trusted comment,
  // which ties that comment to this one signature.
  std::vector<std::uint8_t> global(sig->sig.begin(), sig->sig.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_sig.data(), global.data(), global.size(), key.pk.data()) != 0)
    return base::err(std::string("trusted comment signature does not match"));
  return {};
}

// Reads only the entry of the requested platform, so others may be malformed without effect. Notes
// and date may be absent or null and then stay empty, but another type rejects the manifest.
base::Result<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                                std::string_view platform) {
  // Exceptions are switched off: bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::err(std::string("manifest is not a JSON object"));
  auto str = [&](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  UpdateManifest m;
  auto version = str(doc, "version");
  if (!version || !parse_semver(*version, m.semver))
    return base::err(std::string("manifest has no valid version"));
  m.version = *version;
  if (auto n = doc.find("notes"); n != doc.end() && !n->is_null()) {
    if (!n->is_string()) return base::err(std::string("manifest notes are not text"));
    m.notes = n->get<std::string>();
  }
  if (auto d = doc.find("pub_date"); d != doc.end() && !d->is_null()) {
    if (!d->is_string()) return base::err(std::string("manifest date is not text"));
    m.pub_date = d->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return base::err(std::string("manifest has no platforms"));
  auto p = platforms->find(platform);
  if (p == platforms->end() || !p->is_object())
    return base::err("manifest has no package for " + std::string(platform));
  auto url = str(*p, "url");
  auto sig = str(*p, "signature");
  if (!url || url->empty()) return base::err(std::string("manifest package has no url"));
  if (!sig || sig->empty()) return base::err(std::string("manifest package has no signature"));
  m.url = *url;
  m.signature = *sig;
  return m;
}

// Endpoints are tried in order, and only a failed manifest fetch moves on to the next. Once one
// has delivered a body, its outcome is final, be it a missing signature, a refusal or no update.
// If all fetches fail, the last error is returned.
base::Result<std::optional<UpdateManifest>, std::string> Updater::check() {
  if (settings_.endpoints.empty()) return std::optional<UpdateManifest>{};
  auto key = parse_minisign_pubkey_setting(settings_.pubkey);
  if (!key) return base::err("updater: " + key.error());
  std::string last_error = "updater: no endpoint answered";
  for (const auto& endpoint : settings_.endpoints) {
    auto body = fetch_(endpoint);
    if (!body) {
      last_error = "updater: fetch " + endpoint + ": " + body.error();
      continue;
    }
    auto sig = fetch_(endpoint + ".minisig");
    if (!sig) return base::err("updater: manifest signature missing: " + sig.error());
    if (auto ok = verify_minisign(*key, *body, *sig); !ok)
      return base::err("updater: manifest refused: " + ok.error());
    auto m = parse_update_manifest(*body);
    if (!m) return base::err("updater: " + m.error());
    // Equal or older versions count as no update, so a current 0.3.21 ignores both 0.3.21 and
    // 0.3.20.
    if (compare_semver(m->semver, current_) <= 0) return std::optional<UpdateManifest>{};
    return std::optional<UpdateManifest>(std::move(*m));
  }
  return base::err(last_error);
}

base::Result<std::string, std::string> Updater::download_and_install(const UpdateManifest& m,
                                                                     const std::string& target) {
  auto key = parse_minisign_pubkey_setting(settings_.pubkey);
  if (!key) return base::err("updater: " + key.error());
  auto body = fetch_(m.url);
  if (!body) return base::err("updater: download " + m.url + ": " + body.error());
  if (auto ok = verify_minisign(*key, *body, m.signature); !ok)
    return base::err("updater: package refused: " + ok.error());
  // The sibling shares the target's directory, so the rename stays within one filesystem and
  // replaces the target in one step.
  std::string tmp = target + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::err("updater: write " + tmp + ": " + std::strerror(errno));
  std::size_t off = 0;
  // write may take only part of the buffer: the offset advances by what was taken, and an
  // interrupted call is repeated.
  while (off < body->size()) {
    ssize_t n = ::write(fd, body->data() + off, body->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close and remove may overwrite errno.
      int e = errno;
      ::close(fd);
      std::remove(tmp.c_str());
      return base::err("updater: write " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the target's name doesn't come to point at data not yet on
  // disk.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return base::err("updater: install " + target + ": " + std::strerror(e));
  }
  return target;
}

}  // namespace desktop
