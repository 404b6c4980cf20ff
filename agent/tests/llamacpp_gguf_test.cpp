// The GGUF header reader over generated fixtures, and the llama.cpp
// inventory against a fake server whose /props names a fixture file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/src/adapter/model_ident.hpp"
#include "agent/src/adapters/gguf.hpp"
#include "agent/src/adapters/llamacpp.hpp"
#include "agent/tests/fakes/fake_http.hpp"

namespace VELTHORNE_UNITY_ID {

using agent::gguf::GgufInfo;

// Builds GGUF bytes: header, then typed key/value entries.
class Gguf {
 public:
  // UINT64_MAX works as "no override": the header then carries the number of entries really
  // appended. Another value goes into the header as given, so a test can claim 100001 entries over
  // a body that holds one.
  explicit Gguf(std::uint32_t version = 3, std::uint64_t entries_override = UINT64_MAX)
      : version_(version), override_(entries_override) {}
  // Appends the key, the type tag 8 and the value, each string with its own length prefix. Like
  // the other appenders it raises n_ by one and returns the builder, so the entries lie in the
  // body in call order.
  Gguf& str(const std::string& key, const std::string& value) {
    key_(key);
    u32(body_, 8);
    string_(body_, value);
    ++n_;
    return *this;
  }
  Gguf& u32_entry(const std::string& key, std::uint32_t v) {
    key_(key);
    u32(body_, 4);
    u32(body_, v);
    ++n_;
    return *this;
  }
  // The element type is written once, before the count; the elements then follow with a length
  // prefix but no tag or key of their own.
  Gguf& str_array(const std::string& key, const std::vector<std::string>& v) {
    key_(key);
    u32(body_, 9);
    u32(body_, 8);
    u64(body_, v.size());
    for (const auto& s : v) string_(body_, s);
    ++n_;
    return *this;
  }
  // The payload is copied unchecked behind the key and type tag, so the caller must encode lengths
  // and element types itself. That is what lets a test write entries the typed appenders cannot
  // produce.
  Gguf& raw(std::uint32_t type, const std::string& key, const std::string& payload) {
    key_(key);
    u32(body_, type);
    body_ += payload;
    ++n_;
    return *this;
  }
  // Builds the file afresh on each call and leaves the builder unchanged. The header takes 24
  // bytes (4 magic, 4 version, two 8-byte counts), so the first key starts at offset 24.
  std::string bytes() const {
    std::string out = "GGUF";
    u32(out, version_);
    u64(out, 7);
    u64(out, override_ == UINT64_MAX ? n_ : override_);
    return out + body_ + std::string(64, '\0');  // stand-in tensor data
  }
  // Writes the lowest byte first on a host of either byte order: 0x01020304 becomes 04 03 02 01.
  static void u32(std::string& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static void u64(std::string& o, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
  }

 private:
  void key_(const std::string& k) { string_(body_, k); }
  // The length counts bytes, not characters, and no terminator follows.
  static void string_(std::string& o, const std::string& s) {
    u64(o, s.size());
    o += s;
  }
  std::uint32_t version_;
  std::uint64_t override_;
  std::uint64_t n_ = 0;
  std::string body_;
};

// Gives an encoded number as a string, so that payloads for raw() can be joined with +.
std::string u64s(std::uint64_t v) {
  std::string o;
  Gguf::u64(o, v);
  return o;
}
std::string u32s(std::uint32_t v) {
  std::string o;
  Gguf::u32(o, v);
  return o;
}

TEST(GgufHeader, Reads) {
  auto full = Gguf()
                  .u32_entry("general.alignment", 32)
                  .str("general.architecture", "qwen3")
                  .str_array("tokenizer.ggml.tokens", {"a", "bb", "ccc"})
                  .raw(9, "scores", u32s(6) + u64s(3) + std::string(12, '\1'))
                  .str("general.name", "Qwen3 8B")
                  .str("general.basename", "Qwen3")
                  .str("general.size_label", "8B")
                  .raw(99, "after.the.four", "");  // never reached
  // The "scores" array declares 3 elements and has 12 payload bytes, so the reader must step over
  // exactly 4 bytes for each to find the next key. Type 99 would make the parse fail if it were
  // read, so success also shows that reading stops once the four general fields are found.
  auto info = agent::gguf::parse_gguf_info(full.bytes());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (GgufInfo{"qwen3", "Qwen3 8B", "Qwen3", "8B"}));
  // A name key with another type is skipped, not taken.
  auto typed = Gguf(2).u32_entry("general.name", 5).str("general.basename", "B");
  auto t = agent::gguf::parse_gguf_info(typed.bytes());
  ASSERT_TRUE(t);
  // A missing field is an empty string, not an error, as long as another usable name such as the
  // basename is there.
  EXPECT_EQ(t->name, "");
  EXPECT_EQ(t->basename, "B");
}

TEST(GgufHeader, Refusals) {
  // The well-formed bytes that the bad magic and short read cases are cut from. They are 121 long:
  // 24 of header, 33 of entry and 64 of tail. Dropping 66 leaves 55, which loses the value "n" and
  // the last byte of its length; dropping only 64 would leave the metadata whole.
  std::string ok = Gguf().str("general.name", "n").bytes();
  // Each case breaks one rule. Where a bad entry comes first, a good general.name follows it, so
  // the refusal shows that the reader gives up on the whole file and does not skip to the next
  // entry. In the overflow case, a count of UINT64_MAX / 4 times 8-byte elements passes 64 bits,
  // so a plain multiplication would wrap.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad magic", "GGUX" + ok.substr(4)},
      {"version 1", Gguf(1).str("general.name", "n").bytes()},
      {"too many entries", Gguf(3, 100001).str("general.name", "n").bytes()},
      {"only size label", Gguf().str("general.size_label", "8B").bytes()},
      {"long string", Gguf().raw(8, "general.name", u64s(1048577) + std::string(1048577, 'a')).bytes()},
      {"bad utf8", Gguf().str("general.name", "\xff").bytes()},
      {"unknown type", Gguf().raw(13, "x", "").str("general.name", "n").bytes()},
      {"array of arrays", Gguf().raw(9, "x", u32s(9) + u64s(1)).str("general.name", "n").bytes()},
      {"overflowing array", Gguf().raw(9, "x", u32s(12) + u64s(UINT64_MAX / 4)).str("general.name", "n").bytes()},
      {"short read", ok.substr(0, ok.size() - 66)},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(agent::gguf::parse_gguf_info(c.bytes)) << c.name;
  // A skipped string is not bounded by the string limit.
  auto big_skip = Gguf().raw(8, "x", u64s(2000000) + std::string(2000000, 'a')).str("general.name", "n");
  // The 2,000,000 bytes are more than the 1,048,577 refused above under general.name; the key "x"
  // makes the difference.
  EXPECT_TRUE(agent::gguf::parse_gguf_info(big_skip.bytes()));
}

class TempDir {
 public:
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and not
  // a pointer to a literal.
  TempDir() {
    char tmpl[] = "/tmp/velthorne-gguf-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(GgufHeader, FileReading) {
  TempDir dir;
  std::string p = dir.file("m.gguf", Gguf().str("general.basename", "B").bytes());
  auto before = std::filesystem::last_write_time(p);
  auto info = agent::gguf::read_gguf_info(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->basename, "B");
  // Reading must not touch the model file, so its modification time has to stay the same.
  EXPECT_EQ(std::filesystem::last_write_time(p), before);
  EXPECT_FALSE(agent::gguf::read_gguf_info(dir.path()));  // a directory
  EXPECT_FALSE(agent::gguf::read_gguf_info(dir.path() + "/missing.gguf"));
  // A FIFO with no writer would block a plain open; it is refused at once.
  std::string fifo = dir.path() + "/pipe.gguf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(agent::gguf::read_gguf_info(fifo));
}

TEST(LlamaCppNames, Helpers) {
  using namespace agent::llamacpp;
  // The quantization may be set off by a dot or a dash, and the separator is dropped from both
  // halves. Only the last part is split off: "Instruct" keeps its dash in the next check. A tail
  // that is no quantization, such as "QX", leaves the name whole.
  EXPECT_EQ(split_quant_suffix("llama-2-7b.Q4_0"), (std::pair<std::string, std::string>{"llama-2-7b", "Q4_0"}));
  EXPECT_EQ(split_quant_suffix("Llama-3.2-1B-Instruct-Q4_K_M"),
            (std::pair<std::string, std::string>{"Llama-3.2-1B-Instruct", "Q4_K_M"}));
  EXPECT_EQ(split_quant_suffix("model-f16"), (std::pair<std::string, std::string>{"model", "f16"}));
  EXPECT_EQ(split_quant_suffix("model-QX"), (std::pair<std::string, std::string>{"model-QX", ""}));
  // Leading "mostly" words are removed, even when repeated, and a size word becomes a letter:
  // "mostly Q4_K - Medium" gives Q4_K plus _M. Another remark after the dash, such as the bits per
  // weight, is dropped, and blank input gives no value.
  struct F {
    const char* in;
    std::optional<std::string> out;
  } ftypes[] = {{"mostly Q4_K - Medium", "Q4_K_M"}, {"Q5_K - Small", "Q5_K_S"}, {"Q8_0", "Q8_0"},
                {"mostly F16", "F16"},          {"IQ4_XS - 4.25 bpw", "IQ4_XS"}, {"Q4_K", "Q4_K"},
                {"Q6_K - Large", "Q6_K_L"},     {"", std::nullopt},           {"mostly mostly Q8_0", "Q8_0"}, {"   ", std::nullopt}};
  for (const auto& f : ftypes) EXPECT_EQ(quant_from_ftype(f.in), f.out) << f.in;
  // The prefix is enough by itself, however short the rest; without it, the string of 32 passes
  // and the one of 31 does not.
  EXPECT_TRUE(looks_like_digest("sha256-abc"));
  EXPECT_TRUE(looks_like_digest(std::string(32, 'a')));
  EXPECT_FALSE(looks_like_digest(std::string(31, 'a')));
  EXPECT_FALSE(looks_like_digest("Qwen3-8B"));
}

struct FakeLlama {
  fakes::Server s;
  // The handlers keep their own copies of both bodies, because they run after the constructor's
  // parameters are gone.
  FakeLlama(std::string props, std::string models) {
    s.route("GET", "/props", [props](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", props); });
    s.route("GET", "/v1/models",
            [models](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", models); });
  }
  agent::EngineResult<std::vector<agent::EngineModel>> list() {
    agent::HttpClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(1000);
    return agent::LlamaCppAdapter(s.url(), agent::HttpClient(o)).list_models();
  }
};

// The values are pasted in without JSON escaping, so a path or template passed here must not
// contain quotes or backslashes.
std::string props_json(const std::string& path, const std::string& ftype, const std::string& tmpl = "{{x}}") {
  return R"({"chat_template":")" + tmpl + R"(","model_path":")" + path + R"(","model_ftype":")" + ftype +
         R"(","n_ctx":4096})";
}

TEST(LlamaCppInventory, FromPropsFileAndModelList) {
  TempDir dir;
  std::string path = dir.file("Qwen3-8B-Q4_K_M.gguf", Gguf().str("general.basename", "Qwen3").bytes());
  FakeLlama f(props_json(path, "mostly Q4_K - Medium"), R"({"data":[{"id":")" + path + R"("}]})");
  auto models = f.list();
  ASSERT_TRUE(models) << models.error().to_string();
  ASSERT_EQ(models->size(), 1u);
  const auto& m = (*models)[0];
  EXPECT_EQ(m.name, "Qwen3-8B-Q4_K_M");
  EXPECT_EQ(m.family, "qwen3");
  // The fixture has no size label, so the size can only come from the file name.
  EXPECT_EQ(m.parameter_size, "8b");
  EXPECT_EQ(m.quantization, "Q4_K_M");
  // The last part is the hash of the chat template text from /props, and Q4_K_M is reduced to
  // int4.
  EXPECT_EQ(m.canonical_id, "qwen3/8b/int4/" + agent::ident::sha256_hex("{{x}}"));
}

TEST(LlamaCppInventory, DigestNamesCollisionsAndFallbacks) {
  TempDir dir;
  std::string digest = "sha256-" + std::string(64, 'e');
  std::string path = dir.file(digest, Gguf().str("general.basename", "Qwen3").str("general.size_label", "8B").bytes());

  // One digest entry: the display name from the GGUF metadata; the file name
  // has no size, so family and size come from basename + size label.
  FakeLlama one(props_json(path, "Q8_0"), R"({"data":[{"id":")" + path + R"("}]})");
  auto a = one.list();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].name, "Qwen3-8B-Q8_0");
  EXPECT_EQ((*a)[0].family, "qwen3");
  EXPECT_EQ((*a)[0].parameter_size, "8b");

  // Two digest entries keep their names; two equal names: the second skipped.
  FakeLlama two(props_json(path, "Q8_0"),
                R"({"data":[{"id":"/a/)" + digest + R"("},{"id":"/b/)" + digest + R"("},{"id":"/c/x.gguf"}]})");
  auto b = two.list();
  ASSERT_TRUE(b);
  // Three ids give two models: /a/ and /b/ end in the same file name, so the second is dropped.
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].name, digest);
  EXPECT_EQ((*b)[1].name, "x");

  // No entries: the model file's name, a digest one replaced by the display name.
  FakeLlama none(props_json(path, ""), R"({"data":[]})");
  auto c = none.list();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].name, "Qwen3-8B");
  EXPECT_EQ((*c)[0].quantization, "");
  // Family, size and template are all known here; the missing quantization alone keeps the id
  // empty.
  EXPECT_EQ((*c)[0].canonical_id, "");

  // An empty chat template: no canonical id.
  FakeLlama notmpl(props_json("/nowhere/llama-2-7b.Q4_0.gguf", "", ""), R"({"data":[]})");
  auto d = notmpl.list();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  // The path does not exist, so there is no metadata to read. The listing still succeeds on the
  // file name alone, and the name keeps its suffix.
  EXPECT_EQ((*d)[0].name, "llama-2-7b.Q4_0");
  EXPECT_EQ((*d)[0].quantization, "Q4_0");
  EXPECT_EQ((*d)[0].canonical_id, "");
}

TEST(LlamaCppInventory, Failures) {
  FakeLlama nullprops(R"({"chat_template":null})", "{}");
  auto a = nullprops.list();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, agent::EngineError::Kind::Parse);

  fakes::Server noprops;
  agent::HttpClientOptions o;
  auto b = agent::LlamaCppAdapter(noprops.url(), agent::HttpClient(o)).list_models();
  ASSERT_FALSE(b);
  // This server has no routes, so /props itself fails, and the HTTP status must show in the error
  // text.
  EXPECT_NE(b.error().text.find("404"), std::string::npos);
}

}  // namespace
