/*
 * Takes a page's call from message text to reply text. parse_ipc_message splits the message into
 * command name, key and a payload of either bytes or JSON arguments; dispatch looks the command
 * up, wraps the payload in Args and runs the handler at once or through one of two executors.
 * Handlers read their arguments through Args, which words failures so that they name both the
 * argument and the command. encode_ok and encode_err then shape the answer.
 */
#include "desktop/core/ipc.hpp"

#include <sodium.h>

#include <limits>

namespace desktop {
namespace {

// Describes a JSON value the way the type-mismatch texts name it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump adds the quotes and escapes the content, so a line break in the value cannot split the
    // error text.
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, true where text is wanted gives "invalid type: boolean `true`, expected a string".
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Unsigned integer of at most `max`, or the mismatch text.
base::Result<std::uint64_t, std::string> to_unsigned(const Json& v, std::uint64_t max,
                                                     std::string_view name) {
  // A non-negative number may be stored as signed when the value was built in process, so both
  // storage kinds are accepted. With the u32 limit, 4294967296 and -1 are an "invalid value",
  // while 1.5 falls through to "invalid type: floating point `1.5`, expected u32".
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return base::err("invalid value: integer `" + v.dump() + "`, expected " + std::string(name));
    return u;
  }
  if (v.is_number_integer())  // negative
    return base::err("invalid value: integer `" + v.dump() + "`, expected " + std::string(name));
  return base::err(invalid_type(v, name));
}

}  // namespace

base::Result<IpcMessage, std::string> parse_ipc_message(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::err(std::string("message is not JSON"));
  if (!doc.is_object()) return base::err(std::string("message is not a JSON object"));
  IpcMessage msg;
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return base::err(std::string("message has no command name"));
  msg.command = cmd->get<std::string>();
  // The key may be left out, but if present it must be text; a null is refused.
  if (auto key = doc.find("key"); key != doc.end()) {
    if (!key->is_string()) return base::err(std::string("message key is not a string"));
    msg.key = key->get<std::string>();
  }
  // Bytes take precedence: when they are given, args is ignored. A null counts as not given, so
  // args is still looked at.
  if (auto bytes = doc.find("bytes"); bytes != doc.end() && !bytes->is_null()) {
    if (!bytes->is_string()) return base::err(std::string("message bytes are not base64 text"));
    const auto& b64 = bytes->get_ref<const std::string&>();
    // An upper bound for the decoded size: 8 characters give room for 9 bytes and decode to at
    // most 6. The extra 3 cover a length that is not a multiple of 4.
    std::vector<std::uint8_t> raw(b64.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // With no characters to ignore and no end pointer, decoding fails on white space or anything
    // left over instead of stopping there quietly.
    if (sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
      return base::err(std::string("message bytes are not base64 text"));
    // Cuts the buffer from its upper bound to the bytes really decoded.
    raw.resize(len);
    msg.payload.bytes = std::move(raw);
  } else if (auto args = doc.find("args"); args != doc.end()) {
    msg.payload.json = std::move(*args);
    // Keeps the whole message, not just its arguments, because Args::document walks it from the
    // outermost object.
    msg.payload.raw = std::make_shared<const std::string>(text);
  }
  return msg;
}

std::string encode_ok(const Json& value) {
  // Invalid UTF-8 is replaced instead of making dump throw, so a bad string in a result does not
  // cost the page its answer.
  return Json{{"ok", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_err(std::string_view text) {
  return Json{{"err", std::string(text)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* Args::find(std::string_view key) const {
  // A bytes payload has no named arguments, and args that are not an object count as having none.
  // The pointer returned leads into payload_, so it must not outlive this Args.
  if (payload_.bytes || !payload_.json.is_object()) return nullptr;
  auto it = payload_.json.find(key);
  return it == payload_.json.end() ? nullptr : &*it;
}

std::string Args::wrap(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(why);
}

std::string Args::missing(std::string_view key) const {
  // Tells a call that sent bytes to a command wanting named arguments apart from one that merely
  // left the key out.
  if (payload_.bytes)
    return wrap(key, "command " + command_ + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  return wrap(key, "command " + command_ + " missing required key " + std::string(key));
}

// Only an absent key is an error; a null is handed back as a JSON null, unlike in the opt_
// readers, where it means "not given".
base::Result<Json, std::string> Args::value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return base::err(missing(key));
  return *v;
}

namespace {

namespace bj = base::json;

// Walks the message text to args[key] and reads it there. A key given twice
// (in the message or in its arguments) is read each time: the first failure
// decides, else the last one read, as for the parsed message.
bj::St read_from_message(std::string_view text, std::string_view key,
                         const std::function<bj::St(bj::Reader&)>& read, bool& found) {
  return bj::parse_json(text, [&](bj::Reader& r) -> bj::St {
    VEL_CHECK(r.begin_object());
    // Returned as it is when the key never turns up; the caller must look at `found` to tell that
    // from a successful read.
    bj::St last;
    std::string k;
    for (;;) {
      auto step = VEL_TRY(r.next_key(k));
      if (step == bj::KeyStep::kEnd) return last;
      auto kind = VEL_TRY(r.peek());
      // Everything but an args object is skipped, yet it has to be consumed for the reader to
      // reach the next key.
      if (k != "args" || kind != bj::Kind::kObject) {
        VEL_CHECK(r.skip());
        continue;
      }
      VEL_CHECK(r.begin_object());
      std::string a;
      for (;;) {
        auto astep = VEL_TRY(r.next_key(a));
        if (astep == bj::KeyStep::kEnd) break;
        if (a != key) {
          VEL_CHECK(r.skip());
          continue;
        }
        // Set before reading, so that a value the reader rejects is reported as a failure and not
        // read a second time from the parsed copy.
        found = true;
        last = read(r);
        if (!last) return last;  // the reader stopped inside the value
      }
    }
  });
}

}  // namespace

// `read` can run more than once for one call, as for {"args":{"a":1,"a":2}}, so it should
// overwrite its target and not add to it.
base::Status<std::string> Args::document(std::string_view key,
                                         const std::function<bj::St(bj::Reader&)>& read) const {
  const Json* v = find(key);
  if (!v) return base::err(missing(key));
  bj::St st;
  bool found = false;
  if (payload_.raw) st = read_from_message(*payload_.raw, key, read, found);
  // Also drops an error the walk met before reaching the key; the result below replaces it.
  if (!found) {
    // No message text (a call made in process), or one the walker could not
    // place: read the parsed value.
    nlohmann::json plain = nlohmann::json::parse(v->dump());
    st = bj::parse_value(plain, read);
  }
  if (!st) return base::err(wrap(key, st.error().message));
  return {};
}

base::Result<std::string, std::string> Args::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return base::err(missing(key));
  if (!v->is_string()) return base::err(wrap(key, invalid_type(*v, "a string")));
  return v->get<std::string>();
}

base::Result<std::optional<std::string>, std::string> Args::opt_text(std::string_view key) const {
  const Json* v = find(key);
  // Absent and null both give an empty optional; a value of another type is still an error, not a
  // fallback.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return base::err(wrap(key, invalid_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::optional<std::uint64_t>, std::string> Args::opt_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto u = to_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!u) return base::err(wrap(key, u.error()));
  return std::optional<std::uint64_t>(*u);
}

base::Result<std::optional<std::uint32_t>, std::string> Args::opt_u32(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  auto u = to_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!u) return base::err(wrap(key, u.error()));
  // The cast loses nothing, since to_unsigned has already refused anything above the u32 limit.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u));
}

base::Result<std::optional<std::vector<std::string>>, std::string> Args::opt_texts(
    std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return base::err(wrap(key, invalid_type(*v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // One wrong element fails the whole list, and the text describes that element, not its
    // position. An empty list comes back as a present, empty vector.
    if (!e.is_string()) return base::err(wrap(key, invalid_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

void CommandTable::add(std::string name, Mode mode, Handler handler) {
  // Adding a name again replaces the earlier command.
  commands_[std::move(name)] = Command{mode, std::move(handler)};
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [n, c] : commands_) out.push_back(n);
  return out;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {
CommandResult run_guarded(const Command& cmd, const Args& args) {
  // A body that throws (a library exception that escaped it) must still
  // answer the page exactly once.
  try {
    return cmd.handler(args);
  } catch (const std::exception& e) {
    return base::err(std::string("command ") + args.command() + " failed: " + e.what());
  } catch (...) {
    return base::err(std::string("command ") + args.command() + " failed");
  }
}
}  // namespace

// Returns false for an unknown command without calling `reply`, so answering is then up to the
// caller. The lookup comes first because the name is moved away afterwards.
bool dispatch(const CommandTable& table, std::string name, Payload payload, Reply reply,
              const Executor& exec, const Executor& serial) {
  const Command* cmd = table.find(name);
  if (!cmd) return false;
  if (cmd->mode == Mode::kSync) {
    // Runs on the calling thread; the reply has been given by the time dispatch returns.
    reply(run_guarded(*cmd, Args(std::move(name), std::move(payload))));
    return true;
  }
  // The table outlives every call (it is owned by the shell for the process
  // lifetime), so the task may keep a pointer to the command.
  auto job = [cmd, name = std::move(name), payload = std::move(payload), reply = std::move(reply)]() mutable {
    // Moves the captured name and payload out, so an executor must run the job only once.
    reply(run_guarded(*cmd, Args(std::move(name), std::move(payload))));
  };
  if (cmd->mode == Mode::kSerial) serial(std::move(job));
  else exec(std::move(job));
  return true;
}

}  // namespace desktop
