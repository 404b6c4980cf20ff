// Feeds arbitrary bytes to the JSON and CBOR readers: generic values, a small
// record with nested records, and skipping. Errors are fine; crashes are not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace {
namespace bj = base::json;

// Nested record read through kInner; name must be present, nums may be missing.
struct Inner {
  std::string name;
  std::vector<std::uint32_t> nums;
};
// Gives the readers a string, an optional number, a sequence of records and a free-form value in
// one record.
struct Outer {
  std::string id;
  std::optional<double> f;
  std::vector<Inner> inner;
  nlohmann::json extra;
};

const bj::StructSpec<Inner> kInner{"Inner",
                                   {{"name", bj::Presence::kRequired, [](bj::Reader& r, Inner& o) { return bj::read_string(r, o.name); }},
                                    {"nums", bj::Presence::kOptional, [](bj::Reader& r, Inner& o) {
                                       // read_u32 refuses floats, negative numbers and values
                                       // above 0xFFFFFFFF, so such elements end in an error.
                                       return bj::read_seq(r, o.nums, [](bj::Reader& rr, std::uint32_t& v) { return bj::read_u32(rr, v); });
                                     }}}};
const bj::StructSpec<Outer> kOuter{
    "Outer",
    {{"id", bj::Presence::kRequired, [](bj::Reader& r, Outer& o) { return bj::read_string(r, o.id); }},
     {"f", bj::Presence::kOptional,
      [](bj::Reader& r, Outer& o) { return bj::read_opt(r, o.f, [](bj::Reader& rr, double& v) { return bj::read_f64(rr, v); }); }},
     {"inner", bj::Presence::kOptional,
      [](bj::Reader& r, Outer& o) {
        // A struct spec used inside another: each element is read by kInner.
        return bj::read_seq(r, o.inner, [](bj::Reader& rr, Inner& i) { return bj::read_struct(rr, kInner, i); });
      }},
     {"extra", bj::Presence::kOptional, [](bj::Reader& r, Outer& o) { return bj::read_value(r, o.extra); }}}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Used by the JSON and the CBOR pass. read_value() assigns a fresh value before it fills a
  // container, so nothing from the first pass mixes into the second.
  nlohmann::json v;
  (void)bj::parse_json(text, [&](bj::Reader& r) { return bj::read_value(r, v); });
  (void)bj::struct_from_json(text, kOuter);
  (void)bj::parse_json(text, [](bj::Reader& r) { return r.skip(); });
  // The same bytes are read as both formats, whatever they look like.
  const base::BytesView bytes(data, size);
  (void)bj::parse_cbor(bytes, [&](bj::Reader& r) { return bj::read_value(r, v); });
  (void)bj::struct_from_cbor(bytes, kOuter);
  (void)bj::parse_cbor(bytes, [](bj::Reader& r) { return r.skip(); }, bj::CborOptions{256, true});
  // Zero tells libFuzzer that the input may join the corpus.
  return 0;
}
