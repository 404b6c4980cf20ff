#pragma once
// Page <-> core IPC, without any toolkit: the bridge message format, the
// command table the core plugs its commands into, argument extraction with the
// texts the page shows, and the dispatcher.
//
// Message from the page (one JSON text):
//   {"cmd": "<name>", "args": {...} | null, "bytes": "<base64>"?, "key": "<launch key>"}
// Reply to the page (one JSON text): {"ok": <value>} or {"err": "<text>"}.
//
// Thread-safety: CommandTable is filled before the shell starts and only read
// afterwards. Dispatch may run on any thread; async commands are handed to
// the Executor given by the caller.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace desktop {

// Replies keep the order in which their members were written (records have
// a fixed key order); documents read from outside keep theirs.
using Json = nlohmann::ordered_json;

// The argument payload: a JSON value (normally an object) or raw bytes.
struct Payload {
  Json json;  // null when absent
  std::optional<std::vector<std::uint8_t>> bytes;
  // The whole message text as received, when there is one: documents read
  // from it by a strict reader still see a member given twice.
  std::shared_ptr<const std::string> raw{};
};

struct IpcMessage {
  std::string command;
  Payload payload;
  std::string key;
};

// Parses one bridge message. Errors are texts for the shell's log.
base::Result<IpcMessage, std::string> parse_ipc_message(std::string_view text);

std::string encode_ok(const Json& value);
std::string encode_err(std::string_view text);

// One call as a command body sees it. Argument getters return the texts of
// the argument rules, already wrapped ("invalid args `k` for command `c`: ...").
class Args {
 public:
  Args(std::string command, Payload payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}

  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }

  base::Result<std::string, std::string> text(std::string_view key) const;
  base::Result<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  base::Result<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  base::Result<std::optional<std::uint32_t>, std::string> opt_u32(std::string_view key) const;
  base::Result<std::optional<std::vector<std::string>>, std::string> opt_texts(
      std::string_view key) const;
  // Required value of any JSON kind (documents the body converts itself).
  base::Result<Json, std::string> value(std::string_view key) const;
  // Required document read by a strict reader (`read` fills the caller's
  // value whole). Reads the message text when there is one, so a member
  // given twice is refused; failures are the reader's message without a
  // position, wrapped like every argument error.
  base::Status<std::string> document(std::string_view key,
                                     const std::function<base::json::St(base::json::Reader&)>& read) const;

 private:
  // nullptr: key absent (or payload not an object / raw bytes).
  const Json* find(std::string_view key) const;
  std::string wrap(std::string_view key, std::string_view why) const;
  std::string missing(std::string_view key) const;
  std::string command_;
  Payload payload_;
};

using CommandResult = base::Result<Json, std::string>;
using Handler = std::function<CommandResult(const Args&)>;

// kSync: answered on the delivering thread before dispatch returns.
// kSerial: the agents' starts and stops: calls of this mode answered one
// after another in the order they came (a stop sent after a start acts
// after it), off the delivering thread so the window keeps answering.
// kAsync: a task of its own; replies in any order.
enum class Mode { kSync, kSerial, kAsync };

struct Command {
  Mode mode = Mode::kSync;
  Handler handler;
};

// Name -> command; exact, case-sensitive names. Later issues register their
// commands here; the shell registers its own.
class CommandTable {
 public:
  // Replaces an earlier command of the same name.
  void add(std::string name, Mode mode, Handler handler);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Answers one call exactly once.
using Reply = std::function<void(CommandResult)>;
// Runs an async command's work off the caller's thread.
using Executor = std::function<void(std::function<void()>)>;

std::string command_not_found(std::string_view name);

// Finds and runs `name`. Returns false only for a name not in the table (the
// reply is then not called; the shell answers "Command {} not found").
// Sync commands are answered before it returns; async ones from `exec`;
// serial ones from `serial`, which must run its jobs one at a time in the
// order given.
bool dispatch(const CommandTable& table, std::string name, Payload payload, Reply reply,
              const Executor& exec, const Executor& serial);

}  // namespace desktop
