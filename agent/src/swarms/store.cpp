/*
 * Reads and writes swarm records as JSON files and derives from them the views used for listing.
 * Reading goes through one table per record type that pairs each key with its reader, while
 * swarm_record_to_json writes the keys by hand, so a new field has to be added in both places.
 * Loading and saving share swarm_file_path, which checks the key before building a path;
 * list_swarm_views instead takes whatever records the directory holds. control_credential_of is
 * the one place here that decides whether a record grants control.
 */
#include "agent/src/swarms/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/os_error.hpp"
#include "base/secret.hpp"

namespace agent::swarms {
namespace {

namespace bj = base::json;
namespace fs = std::filesystem;

std::string os_text(int e) { return base::os_error_text(e); }

// Peeks at the kind first so that a value such as 3 gives a type error naming the expected string.
// The match is case-sensitive, and out stays unchanged on failure.
bj::St read_role(bj::Reader& r, SwarmRole& out) {
  std::string s;
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k != bj::Kind::kString) return base::err(r.invalid_type("a string"));
  if (auto st = r.take_string(s); !st) return st;
  if (s == "owner") {
    out = SwarmRole::Owner;
  } else if (s == "member") {
    out = SwarmRole::Member;
  } else {
    return base::err(r.data_error("unknown variant `" + s + "`, expected `owner` or `member`"));
  }
  return {};
}

const bj::StructSpec<MemberRecord>& member_spec() {
  using P = bj::Presence;
  static const bj::StructSpec<MemberRecord> spec{
      "MemberRecord",
      {
          {"member_public_key", P::kRequired, [](bj::Reader& r, MemberRecord& m) { return bj::read_string(r, m.member_public_key); }},
          {"member_velthorne_peer_id", P::kOptional,
           [](bj::Reader& r, MemberRecord& m) { return bj::read_string(r, m.member_velthorne_peer_id); }},
          {"label", P::kOptional, [](bj::Reader& r, MemberRecord& m) { return bj::read_string(r, m.label); }},
          {"issued_at", P::kRequired, [](bj::Reader& r, MemberRecord& m) { return bj::read_u64(r, m.issued_at); }},
          {"expires_at", P::kRequired, [](bj::Reader& r, MemberRecord& m) { return bj::read_u64(r, m.expires_at); }},
      }};
  return spec;
}

// Only the group key, the role and created_at are required, so a file without the other keys still
// loads. The names must match those written by swarm_record_to_json, or a saved record would not
// read back whole.
const bj::StructSpec<SwarmRecord>& record_spec() {
  using P = bj::Presence;
  static const bj::StructSpec<SwarmRecord> spec{
      "SwarmRecord",
      {
          {"schema_version", P::kOptional, [](bj::Reader& r, SwarmRecord& s) { return bj::read_u32(r, s.schema_version); }},
          {"swarm_public_key", P::kRequired, [](bj::Reader& r, SwarmRecord& s) { return bj::read_string(r, s.swarm_public_key); }},
          {"label", P::kOptional, [](bj::Reader& r, SwarmRecord& s) { return bj::read_string(r, s.label); }},
          {"role", P::kRequired, [](bj::Reader& r, SwarmRecord& s) { return read_role(r, s.role); }},
          {"group_secret_key", P::kOptional,
           [](bj::Reader& r, SwarmRecord& s) { return bj::read_opt(r, s.group_secret_key, bj::read_string); }},
          {"members", P::kOptional,
           [](bj::Reader& r, SwarmRecord& s) {
             return bj::read_seq(r, s.members, [](bj::Reader& rr, MemberRecord& m) { return bj::read_struct(rr, member_spec(), m); });
           }},
          {"revoked", P::kOptional,
           [](bj::Reader& r, SwarmRecord& s) {
             // Read as a list and then turned into a set, so a key listed twice is kept once. The
             // record changes only after the whole list was read.
             std::vector<std::string> v;
             if (auto st = bj::read_seq(r, v, bj::read_string); !st) return st;
             s.revoked = std::set<std::string>(v.begin(), v.end());
             return bj::St{};
           }},
          {"credential", P::kOptional,
           [](bj::Reader& r, SwarmRecord& s) {
             return bj::read_opt(r, s.credential, protocol::read_membership_credential);
           }},
          {"control_credential", P::kOptional,
           [](bj::Reader& r, SwarmRecord& s) {
             return bj::read_opt(r, s.control_credential, protocol::read_membership_credential);
           }},
          {"created_at", P::kRequired, [](bj::Reader& r, SwarmRecord& s) { return bj::read_u64(r, s.created_at); }},
      }};
  return spec;
}

// Pretty writer: one key per line, two spaces per level.
struct Pretty {
  std::string out;
  int depth = 0;
  // True until the object being written has its first key; one flag serves all levels.
  bool first = true;
  void indent() { out.append(static_cast<std::size_t>(depth) * 2, ' '); }
  // Writes the separator owed to the previous entry, so the value must follow directly. After
  // open(), num("a", 1) and num("b", 2) put each pair on its own line, two spaces in, with a comma
  // only before the second.
  void key(std::string_view k) {
    out += first ? "\n" : ",\n";
    first = false;
    indent();
    bj::write_string(out, k);
    out += ": ";
  }
  void open() {
    out += '{';
    ++depth;
    first = true;
  }
  // An object without keys comes out as {}. Clearing first at the end tells the enclosing object
  // that it already has an entry, as open() had set the shared flag to true.
  void close() {
    --depth;
    if (!first) {
      out += '\n';
      indent();
    }
    out += '}';
    first = false;
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    bj::write_string(out, v);
  }
  void num(std::string_view k, std::uint64_t v) {
    key(k);
    out += std::to_string(v);
  }
};

void write_credential(Pretty& p, const protocol::MembershipCredential& c) {
  p.open();
  p.num("schema_version", c.schema_version);
  p.str("swarm_public_key", c.swarm_public_key);
  p.str("member_public_key", c.member_public_key);
  p.str("member_velthorne_peer_id", c.member_velthorne_peer_id);
  p.str("swarm_label", c.swarm_label);
  p.num("issued_at", c.issued_at);
  p.num("expires_at", c.expires_at);
  p.num("capabilities", c.capabilities);
  p.num("sig_alg", c.sig_alg);
  p.str("signature", c.signature);
  p.close();
}

// Creates missing directories with mode 0700 (records hold secrets).
std::error_code create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  // Parents come first, since mkdir makes one level only. The comparison ends the recursion at the
  // root, whose parent_path is the root itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto e = create_private_dirs(dir.parent_path())) return e;
  }
  // EEXIST is accepted because another process may create the directory after the test above. A
  // directory that already exists keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

SwarmRecord::~SwarmRecord() {
  // Covers the capacity rather than the size, as a shortened string can still hold old characters
  // behind its end.
  if (group_secret_key && group_secret_key->capacity() > 0)
    base::secure_zero(group_secret_key->data(), group_secret_key->capacity());
}

// Changes only A to Z and so does not depend on the locale; bytes of multi-byte UTF-8 characters
// pass through as they are.
std::string lower_ascii(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

bool is_key_hex(std::string_view s) {
  // Allowing hex digits alone also keeps slashes and dots out of the file names that
  // swarm_file_path builds.
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bj::Res<SwarmRecord> swarm_record_from_json(std::string_view text) {
  return bj::struct_from_json(text, record_spec());
}

std::string swarm_record_to_json(const SwarmRecord& r) {
  Pretty p;
  p.open();
  p.num("schema_version", r.schema_version);
  p.str("swarm_public_key", r.swarm_public_key);
  p.str("label", r.label);
  p.str("role", r.role == SwarmRole::Owner ? "owner" : "member");
  // The secret is written as plain text, so the caller has to treat the result as secret. An
  // absent optional leaves out its key, whereas empty members and revoked are written as [].
  if (r.group_secret_key) p.str("group_secret_key", *r.group_secret_key);
  p.key("members");
  if (r.members.empty()) {
    p.out += "[]";
  } else {
    p.out += '[';
    // Pretty has no arrays, so depth and commas are handled here, with firstm because open() and
    // close() overwrite first. Members sit at depth 2, four spaces in, and their keys at six.
    ++p.depth;
    bool firstm = true;
    for (const auto& m : r.members) {
      p.out += firstm ? "\n" : ",\n";
      firstm = false;
      p.indent();
      p.open();
      p.str("member_public_key", m.member_public_key);
      p.str("member_velthorne_peer_id", m.member_velthorne_peer_id);
      p.str("label", m.label);
      p.num("issued_at", m.issued_at);
      p.num("expires_at", m.expires_at);
      p.close();
    }
    --p.depth;
    p.out += '\n';
    p.indent();
    p.out += ']';
  }
  p.key("revoked");
  if (r.revoked.empty()) {
    p.out += "[]";
  } else {
    p.out += '[';
    ++p.depth;
    bool firstk = true;
    // The set iterates in sorted order, so equal sets give equal text however they were filled.
    for (const auto& k : r.revoked) {
      p.out += firstk ? "\n" : ",\n";
      firstk = false;
      p.indent();
      bj::write_string(p.out, k);
    }
    --p.depth;
    p.out += '\n';
    p.indent();
    p.out += ']';
  }
  if (r.credential) {
    p.key("credential");
    write_credential(p, *r.credential);
  }
  if (r.control_credential) {
    p.key("control_credential");
    write_credential(p, *r.control_credential);
  }
  p.num("created_at", r.created_at);
  p.close();
  return p.out;
}

base::Result<fs::path, base::Error> swarm_file_path(const fs::path& dir, std::string_view key) {
  if (!is_key_hex(key)) return base::err_text("invalid swarm public key: " + std::string(key));
  // The case of the key is kept, so on a case-sensitive file system a caller must pass it as it
  // was saved.
  return dir / (std::string(key) + ".json");
}

base::Result<std::optional<SwarmRecord>, base::Error> swarm_load(const fs::path& dir, std::string_view key) {
  auto path = swarm_file_path(dir, key);
  if (!path) return base::err(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    const int e = errno;
    // A missing file is not an error but an empty optional, which lets callers tell "no such
    // swarm" from a file they cannot read.
    if (e == ENOENT) return std::optional<SwarmRecord>{};
    return base::err_text("read swarm file: " + os_text(e));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::err_text("read swarm file: " + os_text(errno));
  std::string text = ss.str();
  auto rec = swarm_record_from_json(text);
  // Done before the result is checked, so text that fails to parse is cleared too.
  base::secure_zero(text.data(), text.size());
  if (!rec) return base::err_text("parse swarm file: " + rec.error().to_string());
  return std::optional<SwarmRecord>(std::move(*rec));
}

base::Result<void, base::Error> swarm_save(const fs::path& dir, const SwarmRecord& r) {
  auto path = swarm_file_path(dir, r.swarm_public_key);
  if (!path) return base::err(path.error());
  if (auto ec = create_private_dirs(dir)) return base::err_text("create swarms dir: " + ec.message());
  std::string text = swarm_record_to_json(r);
  // Clears the text on each way out below, errors included. It is declared after text and so is
  // destroyed while the string still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { base::secure_zero(s.data(), s.size()); }
  } wipe{text};

  fs::path tmp = *path;
  // The temporary file lies beside its target because rename works only within one file system.
  // Its extension is .tmp, so list_swarm_views skips one left by a failed save.
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses an existing name, which is why a leftover is unlinked first; the file is then
  // new and gets its mode from this call.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::err_text("create " + tmp.string() + ": " + os_text(errno));
  std::size_t off = 0;
  // write may take only part of the data: if it takes 400 of 1000 bytes, the next round starts at
  // offset 400 and asks for 600.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is turned into text before close, which may change errno.
      const std::string why = n == 0 ? std::string("failed to write whole buffer") : os_text(errno);
      ::close(fd);
      return base::err_text("write " + tmp.string() + ": " + why);
    }
    off += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return base::err_text("sync " + tmp.string() + ": " + os_text(e));
  }
  ::close(fd);
  // The rename swaps the file in one step, so a reader finds the old record or the new one, and a
  // failure up to here leaves the old one in place.
  if (::rename(tmp.c_str(), path->c_str()) != 0) return base::err_text("rename into " + path->string() + ": " + os_text(errno));
  return {};
}

std::optional<protocol::MembershipCredential> control_credential_of(const SwarmRecord& r) {
  auto grants = [](const protocol::MembershipCredential& c) {
    // The bit alone is not enough: a version 1 credential with CAP_CONTROL set does not count.
    return c.schema_version > 1 && (c.capabilities & protocol::CAP_CONTROL) != 0;
  };
  // The dedicated field wins, but one that does not grant control is passed over and the ordinary
  // credential still gets its chance.
  if (r.control_credential && grants(*r.control_credential)) return r.control_credential;
  if (r.credential && grants(*r.credential)) return r.credential;
  return std::nullopt;
}

protocol::SwarmView build_swarm_view(const SwarmRecord& r) {
  protocol::SwarmView v;
  v.swarm_public_key = r.swarm_public_key;
  v.fingerprint = protocol::key_fingerprint(r.swarm_public_key);
  v.label = r.label;
  v.role = r.role;
  for (const auto& m : r.members) {
    v.members.push_back({m.member_public_key, protocol::key_fingerprint(m.member_public_key),
                         m.member_velthorne_peer_id, m.label, m.issued_at, m.expires_at});
  }
  v.member_count = r.members.size();
  v.revoked_count = r.revoked.size();
  if (r.credential) v.credential_expires_at = r.credential->expires_at;
  auto ctl = control_credential_of(r);
  // Expiry is not tested here: an expired credential still sets this flag, and its expiry time is
  // handed over beside it. That time may come from the ordinary credential.
  v.member_can_control = ctl.has_value();
  if (ctl) v.control_credential_expires_at = ctl->expires_at;
  v.created_at = r.created_at;
  return v;
}

base::Result<std::vector<protocol::SwarmView>, base::Error> list_swarm_views(const fs::path& dir) {
  std::vector<protocol::SwarmView> views;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A directory that does not exist yet simply means no swarms; swarm_save creates it when
    // needed.
    if (ec == std::errc::no_such_file_or_directory) return views;
    return base::err_text("read swarms dir: " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.extension() != ".json") continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto rec = swarm_record_from_json(text);
    base::secure_zero(text.data(), text.size());
    // A file that does not parse is skipped so that it cannot hide the others; swarm_load reports
    // such a file as an error.
    if (!rec) continue;
    views.push_back(build_swarm_view(*rec));
  }
  // Directory order is unspecified, so the views are sorted oldest first; those with equal
  // created_at stay in the order they were read.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return views;
}

}  // namespace agent::swarms
