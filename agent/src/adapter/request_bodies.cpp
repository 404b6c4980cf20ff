/*
 * Turns the JSON bodies of chat, messages and embedding requests into typed structs, or into a
 * refusal text. Each request reader holds a static field table and hands it to read_body, which
 * runs it over the body; nested readers continue on the same Reader, so they must consume exactly
 * their own value. Values that may take several forms are mostly buffered as nlohmann JSON and
 * then matched against those forms. Errors travel up unchanged until body_refusal words them. The
 * content-type check is separate and does not look at the body.
 */
#include "agent/src/adapter/request_bodies.hpp"

#include <map>
#include <set>

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapters/text_util.hpp"

namespace agent {

namespace json = base::json;
using json::Presence;
using json::Reader;
using json::St;
using json::StructSpec;

// An empty result means the type is accepted; otherwise the result is the refusal text. A missing
// header is refused like a wrong one.
std::optional<std::string> check_json_content_type(std::optional<std::string_view> content_type) {
  static const std::string refusal = "Expected request with `Content-Type: application/json`";
  if (!content_type) return refusal;
  std::string_view v = *content_type;
  // Drops parameters: "Application/JSON ; charset=utf-8" becomes "Application/JSON", then lower
  // case below. Without a ';' find gives npos and substr keeps the whole text.
  v = trim_ascii(v.substr(0, v.find(';')));
  std::string mt = ascii_lower(v);
  auto slash = mt.find('/');
  if (slash == std::string::npos || mt.substr(0, slash) != "application") return refusal;
  std::string sub = mt.substr(slash + 1);
  // The size test demands a name before the suffix: "vnd.api+json" passes, while a bare "+json" (5
  // characters) is refused.
  if (sub == "json" || (sub.size() > 5 && sub.ends_with("+json"))) return std::nullopt;
  return refusal;
}

std::string buffer_refusal(std::string_view cause) { return "Failed to buffer the request body: " + std::string(cause); }

std::string body_refusal(const json::Error& e) {
  // Tells malformed JSON apart from well-formed JSON of the wrong shape; both forms end with the
  // error's own text and path.
  return (e.is_syntax() ? "Failed to parse the request body as JSON: "
                        : "Failed to deserialize the JSON body into the target type: ") +
         e.to_string_with_path();
}

namespace {
// Runs `fn` on a fresh T. Fields the body leaves out keep the defaults of T{}, and on an error the
// half-filled value is dropped, so callers get a complete request or a text.
template <typename T, typename F>
BodyResult<T> read_body(std::string_view body, F&& fn) {
  T out{};
  auto s = json::parse_json(body, [&](Reader& r) { return fn(r, out); });
  if (!s) return base::err(body_refusal(s.error()));
  return out;
}

// Keeps the elements as raw JSON, so the shape of a chat tool is not checked here.
St read_values(Reader& r, std::vector<nlohmann::json>& out) { return json::read_seq(r, out, json::read_value); }
}  // namespace

// ---- chat ----

St chat_messages_from_json(Reader& r, std::vector<ChatMessage>& out) { return read_chat_messages(r, out); }

St stream_options_from_json(Reader& r, std::optional<StreamOptions>& out) {
  // Static, so the table is built once on first use and shared by later calls; the lambda below
  // can use it without capturing it. The other field tables work the same way.
  static const StructSpec<StreamOptions> spec{
      "StreamOptions", {{"include_usage", Presence::kOptional,
                         [](Reader& r, StreamOptions& o) { return json::read_bool(r, o.include_usage); }}}};
  return json::read_opt(r, out, [](Reader& r, StreamOptions& o) { return json::read_struct(r, spec, o); });
}

St chat_template_kwargs_from_json(Reader& r, std::optional<ChatTemplateKwargs>& out) {
  static const StructSpec<ChatTemplateKwargs> spec{
      "ChatTemplateKwargs", {{"enable_thinking", Presence::kOptional, [](Reader& r, ChatTemplateKwargs& k) {
                                // The same reader as for the top-level `think` field, so both
                                // accept the same forms.
                                return serve_opt_bool_from_json(r, k.enable_thinking);
                              }}}};
  return json::read_opt(r, out, [](Reader& r, ChatTemplateKwargs& k) { return json::read_struct(r, spec, k); });
}

// Every field is optional, so "{}" reads as a default ChatRequest. max_tokens and
// max_completion_tokens are stored separately; choosing between them is left to the user of the
// struct.
BodyResult<ChatRequest> read_chat_request(std::string_view body) {
  using C = ChatRequest;
  static const StructSpec<C> spec{
      "ChatRequest",
      {{"model", Presence::kOptional, [](Reader& r, C& c) { return json::read_string(r, c.model); }},
       {"messages", Presence::kOptional, [](Reader& r, C& c) { return chat_messages_from_json(r, c.messages); }},
       {"max_tokens", Presence::kOptional, [](Reader& r, C& c) { return serve_opt_u32_from_json(r, c.max_tokens); }},
       {"temperature", Presence::kOptional, [](Reader& r, C& c) { return serve_opt_f64_from_json(r, c.temperature); }},
       {"tools", Presence::kOptional, [](Reader& r, C& c) { return read_values(r, c.tools); }},
       {"stream", Presence::kOptional, [](Reader& r, C& c) { return json::read_bool(r, c.stream); }},
       {"stream_options", Presence::kOptional,
        [](Reader& r, C& c) { return stream_options_from_json(r, c.stream_options); }},
       {"think", Presence::kOptional, [](Reader& r, C& c) { return serve_opt_bool_from_json(r, c.think); }},
       {"chat_template_kwargs", Presence::kOptional,
        [](Reader& r, C& c) { return chat_template_kwargs_from_json(r, c.chat_template_kwargs); }},
       {"max_completion_tokens", Presence::kOptional,
        [](Reader& r, C& c) { return serve_opt_u32_from_json(r, c.max_completion_tokens); }}}};
  return read_body<C>(body, [](Reader& r, C& c) { return json::read_struct(r, spec, c); });
}

// ---- messages ----

namespace {

// A block as buffered: its value, plus the member names that occurred more
// than once in its object (a buffered value keeps only the last of them).
struct RawBlock {
  nlohmann::json value;
  // Filled by read_raw_block while the members are still being read one by one; it stays empty for
  // values that arrive already parsed.
  std::set<std::string> repeated;
};

// The one text for every mismatch in a message's content; the finer reasons block_from gives are
// not passed on there.
const char* kNoContentVariant = "data did not match any variant of untagged enum AntContent";

// Takes a string or an array; anything else, null included, is an error. Array elements are kept
// as raw JSON and not checked as blocks.
base::Result<AntToolResultContent, std::string> tool_result_content(const nlohmann::json& v) {
  if (v.is_string()) return AntToolResultContent(AntToolResultText{v.get<std::string>()});
  if (v.is_array()) {
    AntToolResultBlocks b;
    for (const auto& e : v) b.blocks.push_back(e);
    return AntToolResultContent(std::move(b));
  }
  return base::err(std::string("data did not match any variant of untagged enum AntToolResultContent"));
}

// 0 Text, 1 ToolUse, 2 ToolResult, 3 Other.
base::Result<int, std::string> block_tag(const nlohmann::json& tag) {
  if (tag.is_string()) {
    const auto& s = tag.get_ref<const std::string&>();
    // An unknown name maps to Other instead of failing, so a request with an unfamiliar block type
    // is still accepted.
    return s == "text" ? 0 : s == "tool_use" ? 1 : s == "tool_result" ? 2 : 3;
  }
  // A tag may also be the variant's index: 1 is ToolUse and 7 becomes 3. The bound is tested
  // before the cast, so a huge number cannot overflow int.
  if (tag.is_number_unsigned()) {
    auto n = tag.get<std::uint64_t>();
    return n >= 3 ? 3 : static_cast<int>(n);
  }
  // nlohmann stores a value built from a signed C++ integer as signed even when it is positive, so
  // such an index is taken here. Negative and fractional numbers fall through to the error.
  if (tag.is_number_integer() && tag.get<std::int64_t>() >= 0) {
    auto n = tag.get<std::int64_t>();
    return n >= 3 ? 3 : static_cast<int>(n);
  }
  return base::err(std::string("invalid type for the tag of internally tagged enum AntBlock"));
}

// Accepts a block in two forms: an object with a `type` member, or an array with the tag first and
// the fields after it in fixed order. Both give the same AntBlock; the error is plain text without
// a position.
base::Result<AntBlock, std::string> block_from(const RawBlock& raw) {
  const nlohmann::json& v = raw.value;
  // Copies a string value out; for any other type it returns false and leaves `out` as it was.
  auto text_of = [](const nlohmann::json& x, std::string& out) {
    if (!x.is_string()) return false;
    out = x.get<std::string>();
    return true;
  };
  if (v.is_object()) {
    // Must come from `repeated`, because the buffered object holds just the last `type` and looks
    // normal.
    if (raw.repeated.count("type")) return base::err(std::string("duplicate field `type`"));
    auto t = v.find("type");
    if (t == v.end()) return base::err(std::string("missing field `type`"));
    auto tag = block_tag(*t);
    if (!tag) return base::err(tag.error());
    // Asked only for the fields of the chosen variant: a second `text` in a text block is refused,
    // while a repeated unknown member is ignored.
    auto dup = [&](const char* k) { return raw.repeated.count(k) != 0; };
    switch (*tag) {
      case 0: {
        AntBlockText b;
        if (dup("text")) return base::err(std::string("duplicate field `text`"));
        // A missing `text` is no error and leaves the default; a present one must be a string, so
        // null is refused.
        if (auto it = v.find("text"); it != v.end() && !text_of(*it, b.text))
          return base::err(std::string("invalid type, expected a string"));
        return AntBlock(std::move(b));
      }
      case 1: {
        AntBlockToolUse b;
        // Repeats are reported before missing fields, so the order of these checks decides which
        // error a block with both gets.
        for (const char* k : {"id", "name", "input"})
          if (dup(k)) return base::err("duplicate field `" + std::string(k) + "`");
        auto id = v.find("id"), name = v.find("name"), input = v.find("input");
        if (id == v.end()) return base::err(std::string("missing field `id`"));
        if (name == v.end()) return base::err(std::string("missing field `name`"));
        if (!text_of(*id, b.id) || !text_of(*name, b.name))
          return base::err(std::string("invalid type, expected a string"));
        // Any JSON value is accepted as input, null included; without the member the default
        // stays.
        if (input != v.end()) b.input = *input;
        return AntBlock(std::move(b));
      }
      case 2: {
        AntBlockToolResult b;
        for (const char* k : {"tool_use_id", "content"})
          if (dup(k)) return base::err("duplicate field `" + std::string(k) + "`");
        auto id = v.find("tool_use_id");
        if (id == v.end()) return base::err(std::string("missing field `tool_use_id`"));
        if (!text_of(*id, b.tool_use_id)) return base::err(std::string("invalid type, expected a string"));
        // Absent content keeps the default, but an explicit null reaches tool_result_content and
        // is refused.
        if (auto c = v.find("content"); c != v.end()) {
          auto content = tool_result_content(*c);
          if (!content) return base::err(content.error());
          b.content = std::move(*content);
        }
        return AntBlock(std::move(b));
      }
      default:
        return AntBlock(AntBlockOther{});
    }
  }
  if (v.is_array()) {
    if (v.empty()) return base::err(std::string("invalid length 0, expected internally tagged enum AntBlock"));
    auto tag = block_tag(v[0]);
    if (!tag) return base::err(tag.error());
    // Elements after the tag: ["tool_use", "a1", "search", {"q": 1}] has 3 fields, with the id at
    // v[1], the name at v[2] and the input at v[3].
    const std::size_t fields = v.size() - 1;
    switch (*tag) {
      case 0: {
        if (fields > 1) return base::err(std::string("trailing characters"));
        AntBlockText b;
        if (fields == 1 && !text_of(v[1], b.text)) return base::err(std::string("invalid type, expected a string"));
        return AntBlock(std::move(b));
      }
      case 1: {
        // Input may be left out, so 2 or 3 fields pass. This check also guards the reads of v[1]
        // and v[2] below.
        if (fields < 2)
          return base::err("invalid length " + std::to_string(fields) +
                           ", expected struct variant AntBlock::ToolUse with 3 elements");
        if (fields > 3) return base::err(std::string("trailing characters"));
        AntBlockToolUse b;
        if (!text_of(v[1], b.id) || !text_of(v[2], b.name))
          return base::err(std::string("invalid type, expected a string"));
        if (fields == 3) b.input = v[3];
        return AntBlock(std::move(b));
      }
      case 2: {
        // The id is needed and content may be left out, so 1 or 2 fields pass.
        if (fields < 1)
          return base::err(std::string("invalid length 0, expected struct variant AntBlock::ToolResult with 2 elements"));
        if (fields > 2) return base::err(std::string("trailing characters"));
        AntBlockToolResult b;
        if (!text_of(v[1], b.tool_use_id)) return base::err(std::string("invalid type, expected a string"));
        if (fields == 2) {
          auto content = tool_result_content(v[2]);
          if (!content) return base::err(content.error());
          b.content = std::move(*content);
        }
        return AntBlock(std::move(b));
      }
      // Elements after an unknown tag are ignored, whatever their number or type.
      default:
        return AntBlock(AntBlockOther{});
    }
  }
  return base::err(std::string("invalid type, expected internally tagged enum AntBlock"));
}

// Reads one element of a block list as buffered, noting repeated members.
St read_raw_block(Reader& r, RawBlock& out) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  // Arrays and scalars have no member names to track, so they are buffered whole; block_from later
  // decides whether they form a block.
  if (*k != json::Kind::kObject) return json::read_value(r, out.value);
  if (auto s = r.begin_object(); !s) return s;
  out.value = nlohmann::json::object();
  std::string key;
  for (;;) {
    auto step = r.next_key(key);
    if (!step) return base::err(std::move(step).error());
    if (*step == json::KeyStep::kEnd) return {};
    // The value is read before the step is examined, so the reader moves past it even when the
    // member is then dropped; skipping that read would leave the reader in front of the value.
    nlohmann::json v;
    if (auto s = json::read_value(r, v); !s) return s;
    if (*step != json::KeyStep::kKey) continue;
    // Must run before the assignment, which would make every key look repeated. For
    // {"text":"a","text":"b"} the second pass notes `text` and then stores "b". Only the block's
    // own members are tracked, not those of nested objects.
    if (out.value.contains(key)) out.repeated.insert(key);
    out.value[key] = std::move(v);
  }
}

// AntContent: the whole value is buffered first (syntax errors and the depth
// limit apply there), then Text and Blocks are tried.
St read_ant_content(Reader& r, AntContent& out) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k == json::Kind::kString) {
    AntContentText t;
    if (auto s = r.take_string(t.text); !s) return s;
    out = std::move(t);
    return {};
  }
  if (*k != json::Kind::kArray) {
    // Read to its end although it will be refused, so that a syntax error inside it is reported as
    // such and not as a mismatch.
    nlohmann::json ignored;
    if (auto s = json::read_value(r, ignored); !s) return s;
    return base::err(r.data_error(kNoContentVariant));
  }
  // All elements are buffered before the first is converted, so broken JSON late in the list takes
  // precedence over an earlier block of the wrong shape.
  std::vector<RawBlock> raw;
  if (auto s = r.begin_array(); !s) return s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return base::err(std::move(more).error());
    if (!*more) break;
    RawBlock b;
    if (auto s = read_raw_block(r, b); !s) return s;
    raw.push_back(std::move(b));
  }
  AntContentBlocks blocks;
  for (const auto& b : raw) {
    auto block = block_from(b);
    // One bad block refuses the whole list, and `out` is not assigned. An empty array is valid and
    // gives no blocks.
    if (!block) return base::err(r.data_error(kNoContentVariant));
    blocks.blocks.push_back(std::move(*block));
  }
  out = std::move(blocks);
  return {};
}

St read_ant_message(Reader& r, AntMessage& out) {
  // Unlike the fields of the request itself, both members are required in each message. The role
  // is taken as any string.
  static const StructSpec<AntMessage> spec{
      "AntMessage",
      {{"role", Presence::kRequired, [](Reader& r, AntMessage& m) { return json::read_string(r, m.role); }},
       {"content", Presence::kRequired, [](Reader& r, AntMessage& m) { return read_ant_content(r, m.content); }}}};
  return json::read_struct(r, spec, out);
}

// Only the name is required; the schema is kept as raw JSON and not checked.
St read_ant_tool(Reader& r, AntTool& out) {
  static const StructSpec<AntTool> spec{
      "AntTool",
      {{"name", Presence::kRequired, [](Reader& r, AntTool& t) { return json::read_string(r, t.name); }},
       {"description", Presence::kOptional,
        [](Reader& r, AntTool& t) { return opt_string_from_json(r, t.description); }},
       {"input_schema", Presence::kOptional,
        [](Reader& r, AntTool& t) { return json::read_value(r, t.input_schema); }}}};
  return json::read_struct(r, spec, out);
}

}  // namespace

// For a block that is already parsed: repeated members can no longer be seen, so the value kept by
// the parser counts. Callers get block_from's specific error text.
base::Result<AntBlock, std::string> ant_block_deserialize(const nlohmann::json& value) {
  return block_from(RawBlock{value, {}});
}

// Stops at the first bad block and returns its error, dropping the blocks already converted. A
// plain string is refused here, although read_ant_content accepts one.
base::Result<std::vector<AntBlock>, std::string> ant_blocks_from_content(const nlohmann::json& value) {
  if (!value.is_array()) return base::err(std::string("invalid type, expected a sequence"));
  std::vector<AntBlock> out;
  for (const auto& e : value) {
    auto b = ant_block_deserialize(e);
    if (!b) return base::err(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

St ant_messages_from_json(Reader& r, std::vector<AntMessage>& out) {
  return json::read_seq(r, out, read_ant_message);
}

St ant_tools_from_json(Reader& r, std::vector<AntTool>& out) { return json::read_seq(r, out, read_ant_tool); }

St ant_system_from_json(Reader& r, std::optional<AntSystem>& out) {
  return json::read_opt(r, out, [](Reader& r, AntSystem& s) -> St {
    nlohmann::json v;
    // Buffered whole first, because the form is known only from the value's type; syntax errors
    // therefore come before a mismatch.
    if (auto st = json::read_value(r, v); !st) return st;
    if (v.is_string()) {
      s = AntSystemText{v.get<std::string>()};
      return {};
    }
    if (v.is_array()) {
      AntSystemBlocks b;
      // The elements stay raw JSON and are not run through block_from. They can be moved out
      // because `v` is local and not used again.
      for (auto& e : v) b.blocks.push_back(std::move(e));
      s = std::move(b);
      return {};
    }
    return base::err(r.data_error("data did not match any variant of untagged enum AntSystem"));
  });
}

// As with chat, every top-level field is optional, but the messages and tools inside have required
// members of their own.
BodyResult<MessagesRequest> read_messages_request(std::string_view body) {
  using M = MessagesRequest;
  static const StructSpec<M> spec{
      "MessagesRequest",
      {{"model", Presence::kOptional, [](Reader& r, M& m) { return json::read_string(r, m.model); }},
       {"messages", Presence::kOptional, [](Reader& r, M& m) { return ant_messages_from_json(r, m.messages); }},
       {"system", Presence::kOptional, [](Reader& r, M& m) { return ant_system_from_json(r, m.system); }},
       {"max_tokens", Presence::kOptional, [](Reader& r, M& m) { return serve_opt_u32_from_json(r, m.max_tokens); }},
       {"temperature", Presence::kOptional, [](Reader& r, M& m) { return serve_opt_f64_from_json(r, m.temperature); }},
       {"stream", Presence::kOptional, [](Reader& r, M& m) { return json::read_bool(r, m.stream); }},
       {"tools", Presence::kOptional, [](Reader& r, M& m) { return ant_tools_from_json(r, m.tools); }}}};
  return read_body<M>(body, [](Reader& r, M& m) { return json::read_struct(r, spec, m); });
}

// ---- embeddings ----

St embed_input_from_json(Reader& r, EmbedInput& out) {
  nlohmann::json v;
  if (auto s = json::read_value(r, v); !s) return s;
  if (v.is_string()) {
    out = EmbedInputOne{v.get<std::string>()};
    return {};
  }
  if (v.is_array()) {
    EmbedInputMany many;
    bool ok = true;
    for (const auto& e : v) {
      if (!e.is_string()) {
        // A single element of another type refuses the whole input: ["a", 1] collects "a", stops
        // at 1 and falls through to the error below, leaving `out` unassigned.
        ok = false;
        break;
      }
      many.texts.push_back(e.get<std::string>());
    }
    if (ok) {
      out = std::move(many);
      return {};
    }
  }
  return base::err(r.data_error("data did not match any variant of untagged enum EmbedInput"));
}

// encoding_format is stored as any string; its value is not compared with known formats here.
BodyResult<EmbeddingRequest> read_embedding_request(std::string_view body) {
  using E = EmbeddingRequest;
  static const StructSpec<E> spec{
      "EmbeddingRequest",
      {{"model", Presence::kOptional, [](Reader& r, E& e) { return json::read_string(r, e.model); }},
       {"input", Presence::kOptional, [](Reader& r, E& e) { return embed_input_from_json(r, e.input); }},
       {"encoding_format", Presence::kOptional,
        [](Reader& r, E& e) { return json::read_opt(r, e.encoding_format, json::read_string); }}}};
  return read_body<E>(body, [](Reader& r, E& e) { return json::read_struct(r, spec, e); });
}

}  // namespace agent
