/*
 * Writes a ServeRequest as JSON and reads it back from either an object or a positional array.
 * Reading peeks at the first value to pick a field table, whose entries each fill one member
 * through a small reader function. The array table is derived from the object table, so names,
 * order and readers are kept in one place. The writer emits the same nine keys in the same order,
 * so a field added to one side has to be added to the other.
 */
#include "agent/src/serve/serve_request.hpp"

#include "agent/src/adapter/chat_json.hpp"
#include "base/json.hpp"

namespace agent::serve {
namespace {

namespace json = base::json;

constexpr std::string_view kNonceExpect = "an array of length 16";

// Accepts exactly 16 elements. For [1,2,3] the loop finds no element at i = 3 and reports invalid
// length 3; a 17th element is refused after the loop. The index is on the reader's path only while
// its element is read, so an error can name the element.
json::St read_nonce(json::Reader& r, Nonce& out) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k != json::Kind::kArray) return base::err(r.invalid_type(kNonceExpect));
  VEL_CHECK(r.begin_array());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto more = r.next_element();
    if (!more) return base::err(std::move(more).error());
    if (!*more) return base::err(r.invalid_length(i, kNonceExpect));
    r.push_index(i);
    VEL_CHECK(json::read_u8(r, out[i]));
    r.pop_path();
  }
  auto more = r.next_element();
  if (!more) return base::err(std::move(more).error());
  if (*more) return base::err(json::detail::trailing(r));
  return {};
}

json::St read_tools(json::Reader& r, std::vector<nlohmann::json>& out) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  // A null means no tools, the same as an empty array. Clearing makes the result independent of
  // what the vector held before.
  if (*k == json::Kind::kNull) {
    out.clear();
    return r.take_null();
  }
  return json::read_seq(r, out, json::read_value);
}

json::St read_credential(json::Reader& r, std::optional<protocol::MembershipCredential>& out) {
  return json::read_opt(r, out, protocol::read_membership_credential);
}

const json::StructSpec<ServeRequest>& serve_request_spec() {
  using json::Presence;
  // Built on the first call and then shared; initialization of a local static is thread-safe. The
  // order of the entries is the order of values in the positional form, so moving one changes what
  // an array means.
  static const json::StructSpec<ServeRequest> spec{
      "ServeRequest",
      {
          {"reply_to", Presence::kRequired, [](json::Reader& r, ServeRequest& s) { return json::read_string(r, s.reply_to); }},
          {"model_ref", Presence::kRequired,
           [](json::Reader& r, ServeRequest& s) { return json::read_string(r, s.model_ref); }},
          {"messages", Presence::kRequired,
           [](json::Reader& r, ServeRequest& s) { return read_chat_messages(r, s.messages); }},
          {"max_tokens", Presence::kOptional,
           [](json::Reader& r, ServeRequest& s) { return serve_opt_u32_from_json(r, s.max_tokens); }},
          {"temperature", Presence::kOptional,
           [](json::Reader& r, ServeRequest& s) { return serve_opt_f64_from_json(r, s.temperature); }},
          {"tools", Presence::kOptional, [](json::Reader& r, ServeRequest& s) { return read_tools(r, s.tools); }},
          {"think", Presence::kOptional,
           [](json::Reader& r, ServeRequest& s) { return serve_opt_bool_from_json(r, s.think); }},
          {"nonce", Presence::kRequired, [](json::Reader& r, ServeRequest& s) { return read_nonce(r, s.nonce); }},
          {"credential", Presence::kOptional,
           [](json::Reader& r, ServeRequest& s) { return read_credential(r, s.credential); }},
      }};
  return spec;
}

// The positional form carries all nine values: none may be left off.
const json::StructSpec<ServeRequest>& serve_request_array_spec() {
  static const json::StructSpec<ServeRequest> spec = [] {
    json::StructSpec<ServeRequest> s = serve_request_spec();
    // Only the presence changes in this copy. A caller with no tools must still fill that
    // position, for example with null or [], or the later values would shift.
    for (auto& f : s.fields) f.presence = json::Presence::kRequired;
    return s;
  }();
  return spec;
}

}  // namespace

std::string serve_request_to_json(const ServeRequest& r) {
  std::string s;
  // A starting size only; longer requests make the string grow.
  s.reserve(256);
  s += "{\"reply_to\":";
  json::write_string(s, r.reply_to);
  s += ",\"model_ref\":";
  json::write_string(s, r.model_ref);
  s += ",\"messages\":[";
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    if (i) s += ',';
    chat_message_to_json(r.messages[i], s);
  }
  s += "],\"max_tokens\":";
  // Tests whether a value is set, not whether it is nonzero: a limit of 0 is written as 0, and
  // only an unset one as null.
  s += r.max_tokens ? std::to_string(*r.max_tokens) : "null";
  s += ",\"temperature\":";
  if (r.temperature) {
    json::write_f64(s, *r.temperature);  // null when not finite
  } else {
    s += "null";
  }
  s += ",\"tools\":[";
  for (std::size_t i = 0; i < r.tools.size(); ++i) {
    if (i) s += ',';
    s += dump_compact(r.tools[i]);
  }
  s += "],\"think\":";
  // Three states stay apart: true, false and unset, the last written as null.
  s += r.think ? (*r.think ? "true" : "false") : "null";
  s += ",\"nonce\":[";
  for (std::size_t i = 0; i < r.nonce.size(); ++i) {
    if (i) s += ',';
    // to_string gives the byte as a decimal number, so 255 becomes the three digits 255 and not
    // one raw character.
    s += std::to_string(r.nonce[i]);
  }
  s += "],\"credential\":";
  s += r.credential ? protocol::membership_credential_to_json(*r.credential) : "null";
  s += '}';
  return s;
}

base::Result<ServeRequest, base::Error> serve_request_from_json(std::string_view text) {
  ServeRequest out;
  auto st = json::parse_json(text, [&](json::Reader& r) -> json::St {
    // The first value's kind is looked at before anything is read, since the two forms need
    // different presence rules. Every kind but an array goes to the object table.
    auto k = r.peek();
    if (!k) return base::err(std::move(k).error());
    return json::read_struct(r, *k == json::Kind::kArray ? serve_request_array_spec() : serve_request_spec(), out);
  });
  // On failure the partly filled request is dropped and only the error text leaves.
  if (!st) return base::err_text(st.error().to_string());
  return out;
}

}  // namespace agent::serve
