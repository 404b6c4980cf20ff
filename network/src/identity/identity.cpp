/*
 * Turns a path into a node identity, by way of a process-wide cache guarded by one mutex. On a
 * cache miss load_or_create_identity has create_path write a new key, or load_path read the file
 * that is there; a lost creation race comes back as a null pointer without an error and falls
 * through to the load. Both routes meet in identity_from_seed, which derives the key pair and the
 * libp2p id from the 32 seed bytes. Strings that carried the key are cleared with wipe(), so a new
 * early return must do the same.
 */
#include "network/src/identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include <sodium.h>

#include "base/secret.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace network {
namespace {

namespace bj = base::json;
namespace fs = std::filesystem;

// Wipes a string's whole buffer, spare capacity included.
void wipe(std::string& s) {
  if (s.capacity() > 0) base::secure_zero(s.data(), s.capacity());
  s.clear();
}

// The destructor wipes the hex key, so identity_from_text can return at any point after parsing
// without doing it by hand.
struct IdentityFileDoc {
  std::string public_key;
  std::string private_key;
  std::string peer_id;
  ~IdentityFileDoc() { wipe(private_key); }
};

const bj::StructSpec<IdentityFileDoc>& identity_spec() {
  static const bj::StructSpec<IdentityFileDoc> spec{
      "IdentityFile",
      {
          {"public_key", bj::Presence::kRequired,
           [](bj::Reader& r, IdentityFileDoc& d) { return bj::read_string(r, d.public_key); }},
          {"private_key", bj::Presence::kRequired,
           [](bj::Reader& r, IdentityFileDoc& d) { return bj::read_string(r, d.private_key); }},
          {"peer_id", bj::Presence::kRequired,
           [](bj::Reader& r, IdentityFileDoc& d) { return bj::read_string(r, d.peer_id); }},
      }};
  return spec;
}

std::string errno_text(int e) { return base::os_error_text(e); }

// Prints the whole st_mode, file type bits included: a regular file with mode 0644 shows as
// 100644.
std::string mode_octal(mode_t m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m));
  return buf;
}

// Takes velthorne_id as given: create_path derives it from the same key beforehand, and
// identity_from_text compares it with the key afterwards. The peer id must be computed before kp
// is moved into the identity.
std::shared_ptr<NodeIdentity> identity_from_seed(std::span<const std::uint8_t, 32> seed, std::string velthorne_id) {
  auto kp = p2p::Ed25519KeyPair::from_seed(seed);
  auto pid = p2p::PeerId::from_public_key(kp.public_key());
  auto id = std::shared_ptr<NodeIdentity>(new NodeIdentity{std::move(velthorne_id), base::SecretArray<32>(seed),
                                                           std::move(kp), std::move(pid)});
  // The key lives here for the whole run: keep it out of swap and core files
  // when the process as a whole could not be locked.
  base::lock_secret_region(id.get(), sizeof(NodeIdentity));
  return id;
}

void log_loaded(const fs::path& path, const NodeIdentity& id, bool created) {
  base::logger("velthorne_network::identity")
      ->info("identity loaded path={} peer_id={} velthorne_id={} created={}", path.string(), id.peer_id.to_string(),
             id.velthorne_peer_id, created);
}

// The POSIX calls see only c_str(), which ends at the first NUL, so a path with one inside would
// name a different, shorter file.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

base::Result<IdentityPtr, base::Error> load_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::err_text(errno_text(errno));
  // Any group or other bit triggers the warning: 0644 & 077 is 044, while 0600 gives 0. Loading
  // goes on either way.
  if ((st.st_mode & 077) != 0) {
    base::logger("velthorne_network::identity")
        ->warn("identity key file has overly permissive permissions (expected 0600) path={} mode={}", path.string(),
               mode_octal(st.st_mode));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err_text(errno_text(errno));
  std::string text;
  // Reserving the file's size up front keeps append from reallocating, which would leave a freed,
  // unwiped copy of the key text behind. A size that is not positive, or is 1 MiB or more, is not
  // used as a hint.
  text.reserve(static_cast<std::size_t>(st.st_size > 0 && st.st_size < (1 << 20) ? st.st_size : 0) + 1);
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int e = errno;
      ::close(fd);
      base::secure_zero(buf, sizeof buf);
      wipe(text);
      return base::err_text(errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  base::secure_zero(buf, sizeof buf);
  // The parser gets a view into text, so the wipe has to come after it.
  auto r = identity_from_text(text);
  wipe(text);
  if (r) log_loaded(path, **r, false);
  return r;
}

// Creates the file without ever replacing one: the key goes to a private
// temporary file that is linked into place. Returns false in `won` when
// another process linked its file first.
base::Result<IdentityPtr, base::Error> create_path(const fs::path& path, bool& won) {
  won = false;
  if (has_nul(path)) return base::err_text("file name contained an unexpected NUL byte");
  // The array is wiped as soon as the identity holds its own copy of the seed, before any step
  // that can fail and return.
  auto seed = protocol::ed25519_random_seed();
  const auto pk = protocol::ed25519_public_key(seed);
  auto id = identity_from_seed(std::span<const std::uint8_t, 32>(seed), protocol::velthorne_peer_id(pk));
  base::secure_zero(seed.data(), seed.size());

  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::err_text(ec.message());
  }

  std::string text;
  text.reserve(256);
  text = identity_file_text(*id);

  // The temporary file sits beside the target because a hard link cannot cross file systems.
  // Process id plus 8 random bytes (16 hex digits) keep concurrent creators apart, and O_EXCL
  // refuses a name that already exists.
  std::uint8_t rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + base::hex_encode(base::BytesView(rnd, sizeof rnd));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    wipe(text);
    return base::err_text(errno_text(e));
  }
  // Cleans up after an error while fd is open; callers pass errno by value, so close and unlink
  // cannot change it. Not to be used after the close below, which would close the descriptor
  // twice.
  auto fail = [&](int e) -> base::Result<IdentityPtr, base::Error> {
    ::close(fd);
    ::unlink(tmp.c_str());
    wipe(text);
    return base::err_text(errno_text(e));
  };
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  wipe(text);
  // The umask can take bits away from the mode given to open: with 0277 the file would start as
  // 0400. fchmod ignores the umask.
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  // The contents must reach the disk before the final name exists, or a crash could leave that
  // name on an incomplete file.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  ::close(fd);
  // link fails with EEXIST when the target exists, where rename would replace it. Its errno is
  // kept before unlink runs; the temporary name goes in both cases, and after success the data
  // lives on under the final name.
  const int lr = ::link(tmp.c_str(), path.c_str());
  const int le = errno;
  ::unlink(tmp.c_str());
  if (lr != 0) {
    if (le == EEXIST) return IdentityPtr{};  // someone else's key won; the caller loads it
    return base::err_text(errno_text(le));
  }
  // Make the new name durable as well.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  won = true;
  log_loaded(path, *id, true);
  return IdentityPtr(id);
}

std::mutex g_cache_mu;
// Callers hold g_cache_mu for as long as they use the returned reference.
std::map<std::string, IdentityPtr>& cache() {
  static std::map<std::string, IdentityPtr> c;
  return c;
}

// Different spellings of one path share an entry: "id.json" and "./x/../id.json" give the same
// key. The normalising is purely textual, so a symbolic link and its target get separate entries.
std::string cache_key(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return (ec ? path : abs.lexically_normal()).string();
}

}  // namespace

protocol::Ed25519Seed NodeIdentity::seed_array() const {
  protocol::Ed25519Seed s{};
  std::copy(seed.view().begin(), seed.view().end(), s.begin());
  return s;
}

std::string NodeIdentity::public_key_hex() const {
  const auto& pk = keypair.public_key().bytes;
  return base::hex_encode(base::BytesView(pk.data(), pk.size()));
}

// Only the peer id goes through write_string, since it may be text that needs escaping; hex digits
// never do.
std::string identity_file_text(const NodeIdentity& id) {
  std::string out;
  out.reserve(192);
  std::string priv = base::hex_encode(base::BytesView(id.seed.data(), id.seed.size()));
  out += "{\n  \"peer_id\": ";
  bj::write_string(out, id.velthorne_peer_id);
  out += ",\n  \"private_key\": \"";
  out += priv;
  out += "\",\n  \"public_key\": \"";
  out += id.public_key_hex();
  out += "\"\n}";
  wipe(priv);
  return out;
}

base::Result<IdentityPtr, base::Error> identity_from_text(std::string_view text) {
  auto doc = bj::struct_from_json(text, identity_spec());
  if (!doc) return base::err_text(doc.error().to_string());
  auto raw = base::hex_decode(doc->private_key);
  if (!raw) return base::err_text(raw.error().to_string());
  base::SecretBytes secret(std::span<const std::uint8_t>(raw->data(), raw->size()));
  base::secure_zero(raw->data(), raw->size());
  // Must precede the fixed-size span below, which requires exactly 32 bytes: 64 hex digits pass,
  // 62 give 31 bytes and an error.
  if (secret.size() != 32) {
    return base::err_text("expected 32-byte private key, got " + std::to_string(secret.size()) + " bytes");
  }
  auto id = identity_from_seed(std::span<const std::uint8_t, 32>(secret.data(), 32), doc->peer_id);
  // Records carry this id next to the key and are checked against it: an id
  // the key does not give would make the node sign records it then refuses.
  const auto derived = protocol::velthorne_peer_id(id->keypair.public_key().bytes);
  if (id->velthorne_peer_id != derived) {
    return base::err_text("peer_id \"" + id->velthorne_peer_id + "\" does not match the key, whose peer_id is \"" +
                          derived + "\"");
  }
  return IdentityPtr(id);
}

// The lock is held across the file work too, so two threads asking for a new path cannot both
// create it. Failures are not cached; the next call tries again.
base::Result<IdentityPtr, base::Error> load_or_create_identity(const fs::path& path) {
  const std::string key = cache_key(path);
  std::lock_guard lock(g_cache_mu);
  if (auto it = cache().find(key); it != cache().end()) return it->second;

  struct stat st {};
  IdentityPtr id;
  // Every stat failure leads here, not just a missing file. An existing entry still survives,
  // because the link step refuses to replace it.
  if (::stat(path.c_str(), &st) != 0) {
    bool won = false;
    auto created = create_path(path, won);
    if (!created) return created;
    id = *created;
  }
  // Still null in two cases: the file was there already, or another process linked its own first.
  if (!id) {
    auto loaded = load_path(path);
    if (!loaded) return loaded;
    id = *loaded;
  }
  cache()[key] = id;
  return id;
}

// Identities already handed out stay alive through their shared pointers; the next load reads the
// file again.
void identity_cache_clear() {
  std::lock_guard lock(g_cache_mu);
  cache().clear();
}

}  // namespace network
