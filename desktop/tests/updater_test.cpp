/*
 * Exercises the updater from signature check to installed file, using throwaway keys and a small
 * HTTP server on loopback. The lower layers, minisign verification and manifest parsing, are
 * tested first on plain strings. The end-to-end tests then publish a manifest with its detached
 * signature beside it, let check() fetch and verify both, and hand the result to
 * download_and_install(), which verifies the package against the signature carried inside the
 * manifest. A server has to be running before its manifest can be built, because the manifest
 * contains the server's port.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/core/http_fetch.hpp"
#include "desktop/core/updater.hpp"
#include "minisign_testkit.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

using testkit::make_key;
using testkit::pubkey_setting;
using testkit::sign;

// Flips the lowest bit of one byte, so the result has the same length and differs from the input
// in that byte alone. The position wraps around the length, which means the string must not be
// empty.
std::string flip_byte(std::string s, std::size_t at) {
  s[at % s.size()] ^= 0x01;
  return s;
}

TEST(Minisign, VerifiesAndRefusesTamperedInput) {
  auto k = make_key();
  auto other = make_key();
  auto key = parse_minisign_pubkey_setting(pubkey_setting(k));
  ASSERT_TRUE(key) << key.error();
  std::string data = "release manifest bytes";
  // Minisign can sign the data itself or a hash of it, and the verifier has to accept both forms.
  for (bool prehashed : {true, false}) {
    std::string sig = sign(k, data, "timestamp:1", prehashed);
    EXPECT_TRUE(verify_minisign(*key, data, sig)) << prehashed;
    EXPECT_FALSE(verify_minisign(*key, flip_byte(data, 3), sig));
    EXPECT_EQ(verify_minisign(*key, flip_byte(data, 3), sig).error(), "signature does not match the data");
  }
  std::string sig = sign(k, data, "timestamp:1");
  // The trusted comment is covered by the global signature.
  std::string forged = sig;
  // Both texts are 11 characters long, so only one digit of the comment changes and the data
  // signature stays valid. The refusal can then come only from the second signature, the one over
  // the comment.
  forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify_minisign(*key, data, forged).error(), "trusted comment signature does not match");
  // Another key's signature names another key id.
  EXPECT_EQ(verify_minisign(*key, data, sign(other, data)).error(), "signature was made by another key");
  // Same id, other key material: the signature itself fails.
  auto twin = other;
  twin.id = k.id;
  EXPECT_FALSE(verify_minisign(*key, data, sign(twin, data)));
  // From nothing at all to the right four-line layout, whose AAAA fields are valid base64 but
  // decode to just three bytes, too short for a signature.
  for (const char* bad : {"", "one line", "a\nb\nc\nd\n", "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n"})
    EXPECT_FALSE(verify_minisign(*key, data, bad)) << bad;
}

TEST(Minisign, PublicKeySettingForms) {
  auto k = make_key();
  EXPECT_TRUE(parse_minisign_pubkey_setting(pubkey_setting(k)));
  EXPECT_FALSE(parse_minisign_pubkey_setting("not base64!"));
  EXPECT_FALSE(parse_minisign_pubkey_setting(""));
  EXPECT_FALSE(parse_minisign_pubkey("untrusted comment: x\nAAAA\n"));
}

TEST(Minisign, BuiltInKeySettingParses) {
  EXPECT_TRUE(parse_minisign_pubkey_setting(build_app_context().config.updater.pubkey));
}

// Builds a manifest with a single platform entry, linux-x86_64, the one the parser looks up in
// these tests. The signature passed in belongs to the package; the manifest's own signature is
// made separately over the returned text.
std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  nlohmann::json j = {{"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}};
  return j.dump();
}

TEST(UpdateManifest, Parse) {
  auto m = parse_update_manifest(manifest("0.4.0", "http://x/p", "SIG"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.4.0");
  EXPECT_EQ(m->url, "http://x/p");
  EXPECT_EQ(m->signature, "SIG");
  struct Case { std::string text; const char* error; };
  // Each text breaks one rule and expects that rule's message. The last one has an empty platforms
  // object as well as numeric notes, so it also fixes the order: notes are checked before the
  // platform is looked up.
  for (const auto& c : std::vector<Case>{
           {"[]", "manifest is not a JSON object"},
           {"{", "manifest is not a JSON object"},
           {R"({"version":"x"})", "manifest has no valid version"},
           {R"({"version":"1.0.0"})", "manifest has no platforms"},
           {R"({"version":"1.0.0","platforms":{"darwin":{}}})", "manifest has no package for linux-x86_64"},
           {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "manifest package has no url"},
           {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", "manifest package has no signature"},
           {R"({"version":"1.0.0","notes":5,"platforms":{}})", "manifest notes are not text"}}) {
    auto r = parse_update_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// A fake update server on 127.0.0.1: one thread, fixed routes, one request
// per connection.
class FakeServer {
 public:
  // The port is left at zero so that the kernel picks a free one, which getsockname then reports.
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit FakeServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The server thread normally sits blocked in accept4. Shutting the listening socket down makes
  // that call fail, serve() returns, and the join can finish; without it the join would wait for
  // another connection.
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Adds or replaces a route while the server runs. Tests need this because a manifest can only be
  // written once url() knows the port.
  void set(const std::string& path, const std::string& body) {
    std::lock_guard l(mu_);
    routes_[path] = body;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /pkg HTTP/1.1" the spaces are at 3 and 8, so four characters from index 4 give
      // /pkg. A request without a space yields an empty path and, with no such route, a 404.
      auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string resp;
      {
        // Held only while the response is copied together, so set() never waits for a slow client.
        std::lock_guard l(mu_);
        auto it = routes_.find(path);
        if (it == routes_.end())
          resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        else
          resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                 "\r\nConnection: close\r\n\r\n" + it->second;
      }
      // write may take only part of the buffer, so the rest is sent from the new offset.
      for (std::size_t off = 0; off < resp.size();) {
        ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UpdaterOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // string literal pointer.
    char tmpl[] = "/tmp/vt-updater-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Every updater built here believes it is version 0.3.20 and fetches over real HTTP, so the
  // manifest's version decides whether there is an update.
  Updater make(const std::string& endpoint, const std::string& pubkey) {
    SemVer current;
    parse_semver("0.3.20", current);
    return Updater(UpdaterSettings{{endpoint}, pubkey}, current, [](const std::string& u) { return http_get(u, 10); });
  }
  std::string dir_;
};

TEST_F(UpdaterOverHttp, SignedManifestIsAcceptedAndPackageInstalled) {
  auto k = make_key();
  std::string package = "#!/bin/sh\necho new version\n";
  FakeServer srv(std::map<std::string, std::string>{{"/pkg", package}});
  // Two signatures are in play: this one covers the package and travels inside the manifest, while
  // the .minisig route below covers the manifest text.
  std::string m = manifest("0.3.21", srv.url("/pkg"), sign(k, package));
  srv.set("/updater/latest.json", m);
  srv.set("/updater/latest.json.minisig", sign(k, m));
  Updater up = make(srv.url("/updater/latest.json"), pubkey_setting(k));
  auto r = up.check();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.3.21");
  std::string target = dir_ + "/velthorne-desktop.next";
  auto installed = up.download_and_install(**r, target);
  ASSERT_TRUE(installed) << installed.error();
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), package);
  // The target did not exist before, so the owner's execute bit must have been set by the install
  // itself.
  EXPECT_NE(std::filesystem::status(target).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

TEST_F(UpdaterOverHttp, RefusalsNeverInstall) {
  auto k = make_key();
  std::string package = "payload";
  FakeServer srv(std::map<std::string, std::string>{{"/pkg", package}});
  std::string m = manifest("0.3.21", srv.url("/pkg"), sign(k, package));
  std::string target = dir_ + "/next";

  // A flipped byte in the served manifest.
  srv.set("/updater/latest.json", flip_byte(m, 10));
  // The signature is for the unflipped text. Byte 10 is the value of notes, which turns from n to
  // o, so the served manifest is still valid JSON and only the signature can give it away.
  srv.set("/updater/latest.json.minisig", sign(k, m));
  auto r = make(srv.url("/updater/latest.json"), pubkey_setting(k)).check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "updater: manifest refused: signature does not match the data");

  // No signature file at all.
  FakeServer bare(std::map<std::string, std::string>{{"/updater/latest.json", m}});
  r = make(bare.url("/updater/latest.json"), pubkey_setting(k)).check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "updater: manifest signature missing: HTTP status 404");

  // A good manifest naming a package whose bytes were changed.
  srv.set("/updater/latest.json", m);
  // The manifest still carries the signature of the original bytes. check() therefore succeeds,
  // and the refusal comes from download_and_install(), which must leave neither the target nor its
  // .part file behind.
  srv.set("/pkg", flip_byte(package, 0));
  Updater up = make(srv.url("/updater/latest.json"), pubkey_setting(k));
  auto ok = up.check();
  ASSERT_TRUE(ok && *ok);
  auto inst = up.download_and_install(**ok, target);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error(), "updater: package refused: signature does not match the data");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

TEST_F(UpdaterOverHttp, NoEndpointOrNoNewerReleaseMeansNoUpdate) {
  auto k = make_key();
  SemVer current;
  parse_semver("0.3.20", current);
  int fetches = 0;
  // Counts calls, to show that an empty endpoint list ends in a successful "no update" without a
  // single fetch.
  Updater none(UpdaterSettings{{}, pubkey_setting(k)}, current, [&](const std::string&) {
    ++fetches;
    return base::Result<std::string, std::string>(std::string());
  });
  auto r = none.check();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(fetches, 0);

  // The same version, an older one, and a pre-release of the current one, which semantic
  // versioning ranks below the plain 0.3.20. The manifests are properly signed, so the empty
  // result comes from the version comparison and not from a refusal.
  for (const char* v : {"0.3.20", "0.3.19", "0.3.20-rc.1"}) {
    std::string m = manifest(v, "http://127.0.0.1:9/pkg", "s");
    FakeServer srv(std::map<std::string, std::string>{{"/latest.json", m}, {"/latest.json.minisig", sign(k, m)}});
    auto same = make(srv.url("/latest.json"), pubkey_setting(k)).check();
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(*same) << v;
  }
}

TEST(HttpFetch, StatusAndTransportErrors) {
  FakeServer srv(std::map<std::string, std::string>{{"/ok", "body"}});
  EXPECT_EQ(*http_get(srv.url("/ok"), 10), "body");
  EXPECT_EQ(http_get(srv.url("/missing"), 10).error(), "HTTP status 404");
  EXPECT_FALSE(http_get("not a url", 10));
}

}  // namespace
}  // namespace desktop
