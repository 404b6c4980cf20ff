/*
 * Turns the agent's command line into a typed Cli record, or into output text and an exit status.
 * Tables of ArgDef rows describe the options; build feeds them to CLI11, and after the parse a
 * FieldReader uses the same rows to fill the chosen command's record. parse_command_line drives
 * this: it first rewrites the arguments CLI11 would misread, then parses, answers help requests,
 * and converts the node options and the command. Since definition and reading share the ids in the
 * rows, a renamed id must change in its reader too.
 */
#include "agent/src/main/cli.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

namespace agent::cli {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The declarative definition: one row per argument, in help/conversion order.

enum class Kind { Text, Path, Flag, Ip, U16, U32, U64, Count, Engine, Pricing };

// One row serves twice: add_arg builds the CLI11 option from it, and Matches and FieldReader find
// and convert the parsed value through it. Both sides derive the option's name with long_of or
// value_name_of, so they agree without a second list.
struct ArgDef {
  const char* id;          // field name; long name = id with '_' -> '-'
  Kind kind;
  const char* def;         // default text, nullptr = none
  bool repeat;
  bool required;
  std::string help;
  // Zero means that values are not split. add_arg looks at it just for repeatable options that are
  // not positional.
  char delimiter = 0;
  bool positional = false;
  const char* long_name = nullptr;   // when it differs from the id
  const char* value_name = nullptr;  // when it differs from the upper-case id
};

// "peer_relay" becomes "peer-relay", without the leading dashes, which the callers add. A row's
// long_name wins outright: the row "models" is spelled "--model" on the command line.
std::string long_of(const ArgDef& a) {
  if (a.long_name) return a.long_name;
  std::string s = a.id;
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}
// For a positional this text is also its CLI11 name ("tool" becomes "TOOL"), so add_arg and
// Matches::opt must both go through here to find the same option.
std::string value_name_of(const ArgDef& a) {
  if (a.value_name) return a.value_name;
  std::string s = a.id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct EngineRow {
  EngineKind kind;
  const char* name;
  const char* help;
};
// The rows must stay in the order of the EngineKind enumerators, because engine_kind_name uses the
// enumerator's number as the index. engine_from, check_value and the help text go by name, so they
// would not show a misplaced row.
const EngineRow kEngineRows[] = {
    {EngineKind::Auto, "auto",
     "Auto-detect (the default): probe the standard ports, serve **every** engine found (the union of their "
     "models), and — with `--engine-autostart` — start one if none is up. Zero-config for the common case where "
     "you just run one engine"},
    {EngineKind::Ollama, "ollama", "Ollama native API (`/api/*`) — rich metadata, full canonical ids"},
    {EngineKind::Vllm, "vllm", "vLLM (OpenAI-compatible `/v1/*`)"},
    {EngineKind::LmStudio, "lm-studio", "LM Studio (OpenAI-compatible `/v1/*`)"},
    {EngineKind::LlamaCpp, "llama-cpp", "llama.cpp (`llama-server`) — OpenAI serve route + `/props` canonical-id detection"},
    {EngineKind::Exo, "exo",
     "Exo MLX cluster — OpenAI serve route + `/state` detection (announces only placed-and-ready models, not "
     "Exo's whole downloadable catalog)"},
    {EngineKind::ComfyUi, "comfyui",
     "ComfyUI (image generation) — announces Stable-Diffusion checkpoints as models; serves txt2img, returning "
     "the image as a data-URL in the completion. Steps = tokens"},
    {EngineKind::OpenAi, "openai", "Any other OpenAI-compatible server (LocalAI, …)"},
};
// The position is the PricingArg value: pricing_from casts the index to the enum and
// pricing_mode_name indexes with the enum. "paid" at index 1 is therefore the enumerator with the
// value 1.
const char* const kPricingNames[] = {"reciprocal", "paid", "ad-supported"};

// Built from the table so that a new engine row shows up in the help without another edit. It
// starts with a blank line because it is appended to the option's own sentence.
std::string engine_help_block() {
  std::string s = "\n\nPossible values:";
  for (const auto& r : kEngineRows) s += std::string("\n  - ") + r.name + ": " + r.help;
  return s;
}

// A std::string rather than a char array, so that the rows can join it to string literals with +.
const std::string kKeyEnvNote =
    " A key given here is visible to other local users in the process list; setting the environment variable "
    "keeps it out of it";

// ---------------------------------------------------------------------------
// Value checks.

bool parse_decimal(std::string_view s, bool allow_minus_zero, bool plus_only, std::uint64_t max, std::uint64_t& out) {
  // Reads an optionally signed decimal and writes `out` just on success. plus_only refuses a
  // leading minus at once; allow_minus_zero lets "-0" through as 0. With the U16 settings "+7"
  // gives 7, "-0" gives 0 and "-1" fails; with the U64 settings "-0" fails as well.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    if (plus_only && s[0] == '-') return false;
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested again after the sign is removed, so a lone "+" or "-" is not taken for 0.
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 still fits
    // and gives UINT64_MAX, while for the digit 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // A minus sign survives just for zero, and then only where the caller allows it.
  if (neg && (v != 0 || !allow_minus_zero)) return false;
  if (v > max) return false;
  out = v;
  return true;
}

// Both check_value and FieldReader::number convert through here, so a value accepted during the
// parse converts the same way when it is read. Kinds that are not numbers give false and leave
// `out` untouched.
bool parse_kind_number(Kind k, const std::string& s, std::uint64_t& out) {
  switch (k) {
    case Kind::U16: return parse_decimal(s, true, false, 65535, out);
    case Kind::U32: return parse_decimal(s, true, false, 4294967295ull, out);
    case Kind::U64: return parse_decimal(s, false, true, UINT64_MAX, out);
    case Kind::Count: return parse_decimal(s, false, true, SIZE_MAX, out);
    default: return false;
  }
}

// Any kind other than Engine gets the pricing names, so call this for Engine and Pricing alone.
std::string possible_values(Kind k) {
  std::string s;
  if (k == Kind::Engine) {
    // The separator depends on whether s is still empty, so the list begins without a comma:
    // "auto, ollama, ...".
    for (const auto& r : kEngineRows) s += (s.empty() ? "" : ", ") + std::string(r.name);
  } else {
    for (const char* n : kPricingNames) s += (s.empty() ? "" : ", ") + std::string(n);
  }
  return s;
}

// An empty result means the value is accepted, which is the convention of CLI::Validator; other
// text becomes the error message. `opt` shows the argument as usage does: "--port <PORT>" for an
// option, "<TOOL>" for a positional.
std::string check_value(const ArgDef& a, const std::string& v) {
  const std::string opt = a.positional ? "<" + value_name_of(a) + ">" : "--" + long_of(a) + " <" + value_name_of(a) + ">";
  auto bad = [&](const std::string& why) {
    return "invalid value '" + v + "' for '" + opt + "': " + why;
  };
  switch (a.kind) {
    case Kind::Text:
    case Kind::Flag: return {};
    // An empty path can arrive from "--db=", which parse_command_line turns into an explicit empty
    // value.
    case Kind::Path: return v.empty() ? bad("a value is required but none was supplied") : std::string{};
    case Kind::Ip: {
      // Sixteen bytes hold an IPv6 address, the larger of the two results. The bytes are
      // discarded; the return value is all that counts, and the text itself is what gets stored.
      unsigned char buf[16];
      if (::inet_pton(AF_INET, v.c_str(), buf) == 1 || ::inet_pton(AF_INET6, v.c_str(), buf) == 1) return {};
      // An IPv6 literal may name its interface ("fe80::1%eth0"): a link-local
      // router address, the usual IPv6 default gateway, means nothing without it.
      const auto pct = v.find('%');
      // For "fe80::1%eth0" the percent sign is at 7: "fe80::1" must parse as IPv6 and "eth0" must
      // consist of the listed characters. The test of pct + 1 refuses "fe80::1%", which names no
      // interface. Whether such an interface exists is not looked up.
      if (pct != std::string::npos && pct + 1 < v.size() &&
          ::inet_pton(AF_INET6, v.substr(0, pct).c_str(), buf) == 1 &&
          v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-", pct + 1) ==
              std::string::npos) {
        return {};
      }
      return bad("invalid IP address syntax");
    }
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::Count: {
      std::uint64_t n = 0;
      if (parse_kind_number(a.kind, v, n)) return {};
      // U64 and Count have no range text, so they fall back to the general message. For U16,
      // "70000" gives "70000 is not a decimal integer in 0..=65535".
      const char* range = a.kind == Kind::U16 ? "0..=65535" : a.kind == Kind::U32 ? "0..=4294967295" : nullptr;
      return bad(range ? std::string(v) + " is not a decimal integer in " + range : "invalid digit found in string");
    }
    case Kind::Engine:
      // The match is exact and case matters, so "Ollama" is refused while "ollama" passes.
      for (const auto& r : kEngineRows)
        if (v == r.name) return {};
      return "invalid value '" + v + "' for '" + opt + "' [possible values: " + possible_values(a.kind) + "]";
    case Kind::Pricing:
      for (const char* n : kPricingNames)
        if (v == n) return {};
      return "invalid value '" + v + "' for '" + opt + "' [possible values: " + possible_values(a.kind) + "]";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading the matches.

struct ConvError {
  std::string message;
};

// Looks up parsed values by row instead of by option name. It borrows the CLI::App, so the
// Definition that owns the app must outlive it.
class Matches {
 public:
  explicit Matches(const CLI::App* app) : app_(app) {}

  // The name has to be formed exactly as add_arg forms it. A row that was not added to this app
  // gives a null pointer, which the other methods treat as not given.
  const CLI::Option* opt(const ArgDef& a) const {
    const std::string name = a.positional ? value_name_of(a) : "--" + long_of(a);
    return app_->get_option_no_throw(name);
  }
  // The given value, else the default, else nothing.
  std::optional<std::string> value(const ArgDef& a) const {
    const auto* o = opt(a);
    // add_arg makes CLI11 reject a second use of a single-value option, so the last result is also
    // the sole one. An explicit empty value counts as given and hides the default.
    if (o && o->count() > 0 && !o->results().empty()) return o->results().back();
    // The default must come from the row: default_str in add_arg sets just the text shown in help
    // and adds no result.
    if (a.def) return std::string(a.def);
    return std::nullopt;
  }
  // Defaults are not considered here, so a row's `def` would have no effect on a repeatable
  // option. The repeatable rows leave it null, and an omitted option gives an empty list.
  std::vector<std::string> list(const ArgDef& a) const {
    const auto* o = opt(a);
    if (!o) return {};
    return o->results();
  }
  bool flag(const ArgDef& a) const {
    const auto* o = opt(a);
    return o && o->count() > 0;
  }

 private:
  const CLI::App* app_;
};

// The reference points into `defs`, or to a static row with an empty id when nothing matches. No
// option has that row's name, so a misspelled id reads as "not given", and FieldReader::text
// reports it as a missing argument instead of reading out of bounds.
const ArgDef& find_def(const std::vector<ArgDef>& defs, std::string_view id) {
  for (const auto& d : defs)
    if (d.id == id) return d;
  static const ArgDef none{"", Kind::Text, nullptr, false, false, ""};
  return none;
}

// Reads one record field by field. A value field without a value is the
// missing-required-argument failure naming its id.
class FieldReader {
 public:
  // The rows are taken by value because callers pass temporaries, and find_def hands out
  // references into them for as long as the reader is in use.
  FieldReader(const CLI::App* app, std::vector<ArgDef> defs) : m_(app), defs_(std::move(defs)) {}

  // The first failure stays here, and from then on each read returns an empty value without
  // looking anything up. A record built by a reader is therefore meaningless until the caller has
  // seen that err is empty, as command_from_matches does.
  std::optional<ConvError> err;

  // Reads a field that must have a value; the row's default counts as one. `host` has the default
  // "", so omitting it gives an empty string and no error, whereas a null default leads to
  // missing().
  std::string text(std::string_view id) {
    if (err) return {};
    auto v = m_.value(find_def(defs_, id));
    if (!v) {
      missing(id);
      return {};
    }
    return *v;
  }
  // Skips the default on purpose of telling given from not given, unlike text(). For a `launch`
  // without --api-key, text("api_key") gives "velthorne-local" while opt_text("api_key") gives
  // nothing.
  std::optional<std::string> opt_text(std::string_view id) {
    if (err) return std::nullopt;
    const auto& d = find_def(defs_, id);
    const auto* o = m_.opt(d);
    if (o && o->count() > 0 && !o->results().empty()) return o->results().back();
    return std::nullopt;
  }
  std::optional<fs::path> opt_path(std::string_view id) {
    auto t = opt_text(id);
    if (!t) return std::nullopt;
    return fs::path(*t);
  }
  std::vector<std::string> list(std::string_view id) {
    if (err) return {};
    return m_.list(find_def(defs_, id));
  }
  bool flag(std::string_view id) {
    if (err) return false;
    return m_.flag(find_def(defs_, id));
  }
  // A typed value has already passed check_value, but a default has not, so a default that does
  // not fit its kind first shows up here as a missing argument. The result lies within the row's
  // kind, which is what lets the callers cast it to a narrower type without loss.
  std::uint64_t number(std::string_view id) {
    const std::string t = text(id);
    if (err) return 0;
    std::uint64_t n = 0;
    if (!parse_kind_number(find_def(defs_, id).kind, t, n)) missing(id);
    return n;
  }

 private:
  // Keeps an earlier error, so the message names the first field that failed in reading order.
  void missing(std::string_view id) {
    if (!err) err = ConvError{"the following required argument was not provided: " + std::string(id)};
  }
  Matches m_;
  std::vector<ArgDef> defs_;
};

// The text has passed check_value or is the row's default, so the fallback is reached just for a
// text with no row in the table.
EngineKind engine_from(const std::string& s) {
  for (const auto& row : kEngineRows)
    if (s == row.name) return row.kind;
  return EngineKind::Auto;
}
PricingArg pricing_from(const std::string& s) {
  // The bound 3 is the size of kPricingNames and has to grow with it, or a new name would silently
  // read as Reciprocal.
  for (std::size_t i = 0; i < 3; ++i)
    if (s == kPricingNames[i]) return static_cast<PricingArg>(i);
  return PricingArg::Reciprocal;
}

// Each command's reader fills its arguments from the matches, in the order
// the fields are declared (a braced list is evaluated in order), so the first
// value field without a value is the error. The rows of `subcommands()` and
// `swarm_actions()` pair each reader with the command's options.
using Tail = std::vector<std::string>;  // what follows "launch ... --", for the tool
using ReadFn = AgentCommand (*)(FieldReader&, Tail&);

// ---------------------------------------------------------------------------
// The commands: their options, each followed by its reader.

// ---- node options ----
std::vector<ArgDef> node_defs() {
  // These go on the root app, ahead of the subcommand. An option here that takes a value must also
  // be listed in kValued in subcommand_index; otherwise its value would be mistaken for the
  // subcommand. The two flags, peer_relay and connection_reversal, take no value and so are absent
  // there.
  return {
      {"identity", Kind::Path, nullptr, false, false, "Path to the ed25519 identity key (created if absent)"},
      {"listen", Kind::Text, nullptr, true, false,
       "libp2p listen multiaddr (repeatable). Defaults to dual-stack TCP+QUIC on :4001"},
      {"bootstrap", Kind::Text, nullptr, true, false,
       "Bootstrap peer multiaddr to dial on start (repeatable). On a LAN, mDNS discovers peers without this; across "
       "networks, point at a known peer/relay"},
      {"peer_relay", Kind::Flag, nullptr, false, false,
       "Opt into acting as a temporary circuit-relay for other peers (off by default)"},
      {"connection_reversal", Kind::Flag, nullptr, false, false,
       "Experimental: Tier-2 connection reversal — when this node holds only a relayed connection to a peer that "
       "advertises globally-routable direct addresses, dial those directly to escape the relay (off by default). "
       "The one NAT escape that works on symmetric CGNAT. See docs/peer-connectivity.md"},
      {"pcp_gateway", Kind::Ip, nullptr, false, false,
       "Experimental (#43-W2): CPE gateway IP for the PCP (RFC 6887) inbound-v6 firewall-pinhole maintainer. Off "
       "unless set. When your router speaks PCP, this opens the listen ports inbound on your global IPv6 so AutoNAT "
       "can confirm reachability and promote the node to a relay/server — the v6 sibling of the v4 UPnP/NAT-PMP "
       "mapping. See docs/ipv6-reachability.md"},
      {"status_bind", Kind::Text, nullptr, false, false,
       "Serve a read-only introspection endpoint (peers / DHT / swarm / transfer counters as JSON) on this address, "
       "e.g. `127.0.0.1:9464` or `127.0.0.1:0` (ephemeral). Off unless set; bind loopback unless you mean to expose "
       "it. If `VELTHORNE_STATUS_TOKEN` is set, requests must send it as a bearer token"},
      {"allowed_host", Kind::Text, nullptr, true, false,
       "Also answer requests to the gateway and the status endpoint that name this host (`name` or `name:port`), "
       "e.g. a reverse proxy's name. Repeatable. Others are answered 403 unless their Host and Origin name the bound "
       "address (`127.0.0.1`, `localhost` or `[::1]` for a loopback bind), so a web page cannot reach them by "
       "rebinding its own name to this machine"},
  };
}

// r.err is not looked at because none of the reads used here can set it: options, lists and flags
// may all be absent. Adding a text() or number() read would call for a check and a way to report
// it.
NodeArgs node_args_from(const CLI::App& app) {
  FieldReader r(&app, node_defs());
  NodeArgs n;
  n.identity = r.opt_path("identity");
  n.listen = r.list("listen");
  n.bootstrap = r.list("bootstrap");
  n.peer_relay = r.flag("peer_relay");
  n.connection_reversal = r.flag("connection_reversal");
  if (auto ip = r.opt_text("pcp_gateway")) n.pcp_gateway = IpAddr{*ip, ip->find(':') != std::string::npos};
  n.status_bind = r.opt_text("status_bind");
  n.allowed_hosts = r.list("allowed_host");
  return n;
}

// Shared by `provide` and `serve`, which append these rows to their own. The ids must therefore
// not clash with those of either command.
std::vector<ArgDef> aup_defs() {
  return {
      {"aup_max_messages", Kind::Count, "0", false, false,
       "Reject a request with more than this many messages (0 = unlimited)"},
      {"aup_max_prompt_chars", Kind::Count, "0", false, false,
       "Reject a request whose total prompt exceeds this many characters (0 = unlimited)"},
      {"aup_max_completion_tokens", Kind::U32, "0", false, false,
       "Reject a request whose explicit `max_tokens` exceeds this (0 = unlimited)"},
      {"aup_deny", Kind::Text, nullptr, true, false,
       "Refuse any request containing this (case-insensitive) substring. Repeatable"},
  };
}

// Works on the reader of the command at hand, so that command's rows must include aup_defs(). The
// casts lose nothing, since Count is capped at SIZE_MAX and U32 at 4294967295.
AupArgs read_aup(FieldReader& r) {
  AupArgs a;
  a.aup_max_messages = static_cast<std::size_t>(r.number("aup_max_messages"));
  a.aup_max_prompt_chars = static_cast<std::size_t>(r.number("aup_max_prompt_chars"));
  a.aup_max_completion_tokens = static_cast<std::uint32_t>(r.number("aup_max_completion_tokens"));
  a.aup_deny = r.list("aup_deny");
  return a;
}

// `share_models` is the one row with a delimiter, so "--share-models a,b --share-models c" reads
// as a, b, c. Numeric defaults are given as text because they pass through the same conversion as
// typed values.
std::vector<ArgDef> provide_defs() {
  std::vector<ArgDef> v = {
      {"engine_kind", Kind::Engine, "auto", false, false,
       "Which local engine to proxy to. Defaults to `auto` (detect + serve whatever's running)" + engine_help_block()},
      {"engine", Kind::Text, nullptr, false, false,
       "Base URL of the local engine. Defaults to the engine kind's standard port (Ollama 11434, vLLM/OpenAI 8000, "
       "LM Studio 1234, llama.cpp 8080)"},
      {"comfyui_workflow_dir", Kind::Path, nullptr, false, false,
       "Directory of ComfyUI API-format workflow templates (BYO-workflow; `--engine-kind comfyui` only). Each "
       "`*.json` with a `%prompt%` marker is advertised as a model by filename, and the prompt/seed are injected at "
       "serve time — so any ComfyUI-supported model (Flux, SDXL, video, upscale chains) works with no code change. "
       "Omit for the built-in SD txt2img graph"},
      {"engine_autostart", Kind::Flag, nullptr, false, false,
       "If the engine's server isn't already up, start it before announcing. Off by default. Only applies to "
       "engines Velthorne can launch unattended — `ollama` (`ollama serve`) and `lm-studio` (`lms server start`, "
       "whose OpenAI server is a separate toggle from the app). vLLM / llama.cpp / Exo need a model or cluster "
       "argument, so those you still start yourself. Needs the `engine-autostart` build feature (on by default)"},
      {"share_models", Kind::Text, nullptr, true, false,
       "Restrict which models to share, by engine handle (repeat, or comma-separate). Omit to share every model the "
       "engine exposes (the default). A model not in this list is neither announced nor served — a request for it "
       "is refused. E.g. `--share-models tinyllama:latest --share-models qwen3-vl:4b`",
       ','},
      {"share_policy_file", Kind::Path, nullptr, false, false,
       "Path to a JSON share-policy file (see `velthorne_agent::SharePolicy`), **hot-reloaded** while running: the "
       "desktop rewrites it when the user toggles a model, and the node applies the change within one poll slice "
       "(no restart). Takes precedence over `--share-models`. Omit for the static `--share-models` behavior"},
      {"swarms_dir", Kind::Path, nullptr, false, false,
       "M4-base: directory of owned/joined swarm records (`~/.velthorne/swarms/`). When set, a `Private`-scope model "
       "is served only to a swarm member presenting a valid credential for a swarm this node owns. Omit ⇒ no swarm "
       "auth (a private model is then refused for everyone)"},
      {"host", Kind::Text, "", false, false, "Advisory host advertised in records (routing is by libp2p peer id regardless)"},
      {"port", Kind::U16, "0", false, false, "Advisory port advertised in records"},
      {"db", Kind::Path, nullptr, false, false,
       "Path to the receipt ledger (SQLite database). Omit for an ephemeral in-memory ledger that does not survive a "
       "restart"},
      {"reannounce_secs", Kind::U64, "120", false, false,
       "Seconds between DHT re-announcements. Must stay below the relays' provider-record TTL (300s) or the node "
       "periodically falls out of discovery"},
      {"max_concurrency", Kind::Count, "8", false, false,
       "Maximum concurrent serves. The poll loop hands each request to a worker pool of this size instead of serving "
       "inline, so one long generation can't head-of-line-block the rest. The external engine has its own "
       "concurrency limit; this just caps how many we dispatch at once. Default 8"},
  };
  // Appended last, so the shared limits follow the command's own options in the help.
  for (auto& a : aup_defs()) v.push_back(a);
  return v;
}

// Fields with a default are read with text() or number(); those that may be absent use the opt_
// readers, so an omitted engine URL or ledger path stays empty instead of becoming an empty
// string. The port's cast to 16 bits is exact because its row is of kind U16.
AgentCommand read_provide(FieldReader& r, Tail&) {
  return Provide{{.engine_kind = engine_from(r.text("engine_kind")),
                  .engine = r.opt_text("engine"),
                  .comfyui_workflow_dir = r.opt_path("comfyui_workflow_dir"),
                  .engine_autostart = r.flag("engine_autostart"),
                  .share_models = r.list("share_models"),
                  .share_policy_file = r.opt_path("share_policy_file"),
                  .swarms_dir = r.opt_path("swarms_dir"),
                  .host = r.text("host"),
                  .port = static_cast<std::uint16_t>(r.number("port")),
                  .db = r.opt_path("db"),
                  .reannounce_secs = r.number("reannounce_secs"),
                  .max_concurrency = static_cast<std::size_t>(r.number("max_concurrency")),
                  .aup = read_aup(r)}};
}

// The rows are assembled in three stretches, the command's own, the shared limits, then rate
// limits and upstream keys, because the help lists them in the order they are added.
std::vector<ArgDef> serve_defs() {
  std::vector<ArgDef> v = {
      {"bind", Kind::Text, "127.0.0.1:16527", false, false,
       "Address the HTTP/SSE gateway binds (loopback by default — no firewall prompt). #2: default off 8080 "
       "(llama.cpp's default) to avoid colliding with a locally-run engine"},
      {"api_key", Kind::Text, nullptr, false, false,
       "Require this API key on `/v1/*` (`Authorization: Bearer <key>`). Omit — or set the `VELTHORNE_API_KEY` env "
       "var — to leave the gateway open (fine on loopback)." + kKeyEnvNote + " (`VELTHORNE_API_KEY`)"},
      {"db", Kind::Path, nullptr, false, false,
       "Persist earned provider reputation to this SQLite database file (durable across restarts). Omit for an "
       "ephemeral, in-memory reputation"},
      {"self_provider", Kind::Text, nullptr, false, false,
       "#7: this gateway's own co-located provider libp2p PeerId. When a request is served by this peer (the same "
       "machine provides *and* consumes), it's a self-serve — no receipt is settled and no give/take credit moves. "
       "Get it from `velthorne-agent peer-id --identity <provider-key>`. Omit on a consumer-only node"},
      {"cards_file", Kind::Path, nullptr, false, false,
       "M2: path to the imported-cards store — verified `.velthorne` cards routed by peer id without live discovery. "
       "Hot-reloaded on change. Omit to disable card routing"},
      {"swarms_dir", Kind::Path, nullptr, false, false,
       "M4-base: directory of joined swarm records (`~/.velthorne/swarms/`). When set, a held swarm membership "
       "credential is presented on serve requests, so a private (swarm-scoped) provider will serve us. Hot-reloaded. "
       "Omit to disable private routing"},
  };
  for (auto& a : aup_defs()) v.push_back(a);
  std::vector<ArgDef> rest = {
      {"rate_limit_max_inflight", Kind::U32, "0", false, false,
       "Max concurrent in-flight requests per identity (0 = off — the primary lever)"},
      {"rate_limit_rps", Kind::U32, "0", false, false, "Sustained requests/sec per identity (0 = off)"},
      {"rate_limit_burst", Kind::U32, "0", false, false, "Token-bucket burst capacity (0 → defaults to the rps value)"},
      {"rate_limit_max_tracked", Kind::Count, "10000", false, false,
       "Hard cap on distinct tracked identities (memory bound; idle ones are evicted)"},
      {"trusted_proxy", Kind::Flag, nullptr, false, false,
       "Trust `X-Forwarded-For` for per-IP keying — only set this behind a reverse proxy you control, since the "
       "header is otherwise client-spoofable"},
      {"byok_anthropic_model", Kind::Text, nullptr, true, false, "Route this model name to Anthropic (Claude). Repeatable"},
      {"byok_gemini_model", Kind::Text, nullptr, true, false, "Route this model name to Google Gemini. Repeatable"},
      {"anthropic_key", Kind::Text, nullptr, false, false,
       "Operator Anthropic key (falls back to `ANTHROPIC_API_KEY`)." + kKeyEnvNote},
      {"gemini_key", Kind::Text, nullptr, false, false,
       "Operator Gemini key (falls back to `GEMINI_API_KEY`)." + kKeyEnvNote},
      {"anthropic_url", Kind::Text, nullptr, false, false,
       "Override the Anthropic base URL (default `https://api.anthropic.com`; for proxies/tests)"},
      {"gemini_url", Kind::Text, nullptr, false, false,
       "Override the Gemini base URL (default Google's; for proxies/tests)"},
      {"byok_embedding_model", Kind::Text, nullptr, true, false,
       "Route this model name to the OpenAI-compatible embeddings backend (`/v1/embeddings`). Repeatable"},
      {"embedding_url", Kind::Text, nullptr, false, false,
       "Embeddings backend base URL (default OpenAI; point at a Gemini-OAI-compat / Voyage / local endpoint)"},
      {"embedding_key", Kind::Text, nullptr, false, false,
       "Operator embeddings key (falls back to `OPENAI_API_KEY`)." + kKeyEnvNote},
  };
  // Appended after the shared rows to keep that order; looking up an id does not depend on the
  // position.
  for (auto& a : rest) v.push_back(a);
  return v;
}

// An omitted key arrives as nothing. The environment variables that the help texts name are not
// consulted here, so a caller can still tell a typed key from an absent one.
AgentCommand read_serve(FieldReader& r, Tail&) {
  return Serve{{.bind = r.text("bind"),
                .api_key = r.opt_text("api_key"),
                .db = r.opt_path("db"),
                .self_provider = r.opt_text("self_provider"),
                .cards_file = r.opt_path("cards_file"),
                .swarms_dir = r.opt_path("swarms_dir"),
                .aup = read_aup(r),
                .rate_limit = {.rate_limit_max_inflight = static_cast<std::uint32_t>(r.number("rate_limit_max_inflight")),
                               .rate_limit_rps = static_cast<std::uint32_t>(r.number("rate_limit_rps")),
                               .rate_limit_burst = static_cast<std::uint32_t>(r.number("rate_limit_burst")),
                               .rate_limit_max_tracked = static_cast<std::size_t>(r.number("rate_limit_max_tracked")),
                               .trusted_proxy = r.flag("trusted_proxy")},
                .byok = {.byok_anthropic_model = r.list("byok_anthropic_model"),
                         .byok_gemini_model = r.list("byok_gemini_model"),
                         .anthropic_key = r.opt_text("anthropic_key"),
                         .gemini_key = r.opt_text("gemini_key"),
                         .anthropic_url = r.opt_text("anthropic_url"),
                         .gemini_url = r.opt_text("gemini_url"),
                         .byok_embedding_model = r.list("byok_embedding_model"),
                         .embedding_url = r.opt_text("embedding_url"),
                         .embedding_key = r.opt_text("embedding_key")}}};
}

// Has no options of its own: the key's path is the node option --identity, which reaches the
// command through Cli's node arguments.
AgentCommand read_peer_id(FieldReader&, Tail&) { return PeerId{}; }

// The trailing `0, true` of the two positional rows sets no delimiter and marks them positional.
// `tool` is not marked as required, so that "launch --list" parses; its absence reaches the
// command as an empty optional.
std::vector<ArgDef> launch_defs() {
  return {
      {"tool", Kind::Text, nullptr, false, false,
       "The coding tool to launch (claude, opencode, hermes, pi). Omit only with `--list`", 0, true},
      {"list", Kind::Flag, nullptr, false, false, "List supported tools (and whether each is installed) and exit"},
      {"model", Kind::Text, "velthorne/auto", false, false,
       "Model to request through Velthorne — the gateway resolves `velthorne/auto` to a live model"},
      {"gateway", Kind::Text, "http://127.0.0.1:16527", false, false, "Gateway origin"},
      {"api_key", Kind::Text, "velthorne-local", false, false,
       "API key presented to the gateway, also written into the tool's config file (default: `VELTHORNE_API_KEY` "
       "when set). Loopback gateways are open by default; a placeholder still satisfies tools that refuse to start "
       "without a key"},
      {"print_env", Kind::Flag, nullptr, false, false,
       "Print the wiring it would apply (env / config target) and exit — don't launch or write"},
      // The values come from after "--" only (the front end cuts them off
      // before the parse); defined here so usage and help show them.
      {"args", Kind::Text, nullptr, true, false, "Arguments after `--` are forwarded verbatim to the tool", 0, true},
  };
}

// Takes the tool's arguments from `tail`, which parse_command_line cut off before the parse, and
// leaves `tail` moved from. The `args` row can thus hold just words typed without "--": "launch
// claude foo" fails with "The following argument was not expected: foo".
AgentCommand read_launch(FieldReader& r, Tail& tail) {
  // A value here came without "--": a second positional the tool must not get.
  if (const auto stray = r.list("args"); !stray.empty() && !r.err) {
    std::string words;
    for (const auto& w : stray) words += (words.empty() ? "" : " ") + w;
    // Set before the record is built, so the reads below return empty values and
    // command_from_matches reports this message instead of the record.
    r.err = ConvError{std::string(stray.size() > 1 ? "The following arguments were not expected: "
                                                   : "The following argument was not expected: ") +
                      words};
  }
  // `api_key` falls back to the placeholder default, so api_key_given records whether the option
  // was typed at all, even when the typed text equals the placeholder.
  return Launch{{.tool = r.opt_text("tool"),
                 .list = r.flag("list"),
                 .model = r.text("model"),
                 .gateway = r.text("gateway"),
                 .api_key = r.text("api_key"),
                 .api_key_given = r.opt_text("api_key").has_value(),
                 .print_env = r.flag("print_env"),
                 .args = std::move(tail)}};
}

// The `models` row carries its own long name and value name, so users type "--model <ID>" while
// the reader asks for "models". The positional `tool` stays optional to let "connect --list"
// parse.
std::vector<ArgDef> connect_defs() {
  return {
      {"tool", Kind::Text, nullptr, false, false,
       "The coding tool to wire (claude, opencode, continue, hermes, pi). Omit only with `--list`", 0, true},
      {"list", Kind::Flag, nullptr, false, false, "List the tools `connect` can wire, then exit"},
      {"gateway", Kind::Text, "http://127.0.0.1:16527", false, false,
       "Gateway origin the tool should call (Claude Code appends `/v1/messages`; the OpenAI-compatible tools get "
       "`/v1`). A gateway key set in `VELTHORNE_API_KEY` is written into the tool's config"},
      {"dry_run", Kind::Flag, nullptr, false, false,
       "Show the target path + the exact file that would be written, WITHOUT touching anything"},
      {"models", Kind::Text, nullptr, true, false,
       "Declare a specific network model in the tool's own model picker (repeatable). Without this the config "
       "declares only `velthorne/auto`; add one so you can pin it in the tool and see its name. List live models "
       "with `/models` in the tool. E.g. `--model qwen3-coder:30b-a3b-q8_0`. (Only applies to picker tools: "
       "opencode, pi, continue.)",
       0, false, "model", "ID"},
  };
}

// `models` is empty unless --model was given; the record does not add the default model itself.
AgentCommand read_connect(FieldReader& r, Tail&) {
  return Connect{{.tool = r.opt_text("tool"),
                  .list = r.flag("list"),
                  .gateway = r.text("gateway"),
                  .dry_run = r.flag("dry_run"),
                  .models = r.list("models")}};
}

// Here the tool is marked as required, since this command has no --list. CLI11 refuses the command
// line without it, before read_disconnect runs.
std::vector<ArgDef> disconnect_defs() {
  return {{"tool", Kind::Text, nullptr, false, true,
           "The coding tool to un-wire (claude, opencode, continue, hermes, pi)", 0, true}};
}

AgentCommand read_disconnect(FieldReader& r, Tail&) { return Disconnect{{.tool = r.text("tool")}}; }

// The default of ttl_secs is 30 days in seconds: 30 * 86400 = 2592000. `model` is the one required
// row; the others have a default or may stay absent.
std::vector<ArgDef> card_export_defs() {
  return {
      {"model", Kind::Text, nullptr, false, true,
       "The engine handle of the model to export (e.g. `qwen3:1.7b`). Must be detected locally"},
      {"share_policy_file", Kind::Path, nullptr, false, false,
       "Share-policy file consulted for the global-share/consent export gate"},
      {"ttl_secs", Kind::U64, "2592000", false, false, "Card validity in seconds from now (default 30 days)"},
      {"pricing", Kind::Pricing, "reciprocal", false, false, "Pricing posture the card declares (a self-claim)"},
      {"region", Kind::Text, nullptr, false, false, "Optional region hint (e.g. \"in\", \"us\")"},
      {"swarm", Kind::Text, nullptr, false, false,
       "M4: export a PRIVATE card bound to this swarm (hex group public key). The model must be shared with reach "
       "Private and you must own the swarm (`--swarms-dir`). Omit for a public card"},
      {"swarms_dir", Kind::Path, nullptr, false, false,
       "M4: swarms directory (`~/.velthorne/swarms/`), to confirm you own the `--swarm` you're binding"},
  };
}

// The record is wrapped twice, the action inside Card and Card inside AgentCommand, so dispatch
// can first pick the command and then its action.
AgentCommand read_card_export(FieldReader& r, Tail&) {
  return Card{CardExport{{.model = r.text("model"),
                          .share_policy_file = r.opt_path("share_policy_file"),
                          .ttl_secs = r.number("ttl_secs"),
                          .pricing = pricing_from(r.text("pricing")),
                          .region = r.opt_text("region"),
                          .swarm = r.opt_text("swarm"),
                          .swarms_dir = r.opt_path("swarms_dir")}}};
}

// Neither row is required and the parser does not make them exclude each other, so none, one or
// both can reach the command.
std::vector<ArgDef> card_verify_defs() {
  return {
      {"magnet", Kind::Text, nullptr, false, false, "A magnet string `velthorne:card:...`"},
      {"file", Kind::Path, nullptr, false, false, "A `.velthorne` JSON file"},
  };
}

AgentCommand read_card_verify(FieldReader& r, Tail&) {
  return Card{CardVerify{{.magnet = r.opt_text("magnet"), .file = r.opt_path("file")}}};
}

// Kept apart from the action tables and appended to each of them by swarm_actions, so the option
// is spelled and described alike everywhere.
const ArgDef kSwarmDir{"swarms_dir", Kind::Path, nullptr, false, false,
                       "The swarms directory, shared by every action. Defaults to `~/.velthorne/swarms`"};

// Relies on the row that swarm_actions appends. An omitted option stays empty here;
// default_swarms_dir is what supplies the default path.
SwarmDirArg swarm_dir(FieldReader& r) { return SwarmDirArg{r.opt_path("swarms_dir")}; }

// The swarm readers from here on use text() for required rows as well as for rows with a default;
// opt_text() marks what may be absent.
AgentCommand read_swarm_create(FieldReader& r, Tail&) {
  return Swarm{SwarmCreate{{.label = r.text("label"), .dir = swarm_dir(r)}}};
}
// The swarm is a mere hint for a request, hence optional, while `approve`, `revoke` and
// `remote-scope` require theirs.
AgentCommand read_swarm_request(FieldReader& r, Tail&) {
  return Swarm{SwarmRequest{{.label = r.text("label"), .swarm = r.opt_text("swarm"), .dir = swarm_dir(r)}}};
}
// `grant` is of kind Text, which has no value check, so the record may hold a word other than
// `serve` or `control`. An omitted label gives "" and an omitted grant "serve".
AgentCommand read_swarm_approve(FieldReader& r, Tail&) {
  return Swarm{SwarmApprove{{.swarm = r.text("swarm"),
                             .request = r.text("request"),
                             .label = r.text("label"),
                             .ttl_secs = r.number("ttl_secs"),
                             .grant = r.text("grant"),
                             .dir = swarm_dir(r)}}};
}
AgentCommand read_swarm_accept(FieldReader& r, Tail&) {
  return Swarm{SwarmAccept{{.credential = r.text("credential"), .label = r.text("label"), .dir = swarm_dir(r)}}};
}
// One brace level fewer than its siblings, because the directory is the whole of this action's
// input.
AgentCommand read_swarm_list(FieldReader& r, Tail&) { return Swarm{SwarmList{swarm_dir(r)}}; }
AgentCommand read_swarm_revoke(FieldReader& r, Tail&) {
  return Swarm{SwarmRevoke{{.swarm = r.text("swarm"), .member = r.text("member"), .dir = swarm_dir(r)}}};
}
// `scope` is passed on as typed, with no check against the three names in its help. timeout_secs
// falls back to 30.
AgentCommand read_swarm_remote_scope(FieldReader& r, Tail&) {
  return Swarm{SwarmRemoteScope{{.swarm = r.text("swarm"),
                                 .provider = r.text("provider"),
                                 .model = r.text("model"),
                                 .scope = r.text("scope"),
                                 .timeout_secs = r.number("timeout_secs"),
                                 .dir = swarm_dir(r)}}};
}

// An action of `card` or `swarm`. The name is what CLI11 parses and also what row_named later
// looks for, and `read` must fit `args`: an id it asks for but the rows lack fails as missing.
struct ActionDef {
  const char* name;
  const char* about;
  std::vector<ArgDef> args;
  ReadFn read;
};

// Each row pairs an action's options with the reader that consumes them, so a new action needs a
// row here and a reader above. The default of approve's ttl_secs is 90 days in seconds: 90 * 86400
// = 7776000.
std::vector<ActionDef> swarm_actions() {
  std::vector<ActionDef> v = {
      {"create", "Create a swarm (generate the group keypair, persist an owner record). Prints its JSON view",
       {{"label", Kind::Text, nullptr, false, true, "Human label (e.g. \"Home rig\")"}},
       read_swarm_create},
      {"request",
       "Build a signed enrollment request from THIS node's `--identity`, to send to a swarm owner. Prints the "
       "`velthorne:enroll:...` magnet",
       {{"label", Kind::Text, nullptr, false, true, "A label for this device (the owner sees it)"},
        {"swarm", Kind::Text, nullptr, false, false, "Optional group-public-key hint of which swarm to join"}},
       read_swarm_request},
      {"approve",
       "(Owner) Approve an enrollment request into a signed credential. Prints the `velthorne:cred:...` magnet to send "
       "back to the member",
       {{"swarm", Kind::Text, nullptr, false, true,
         "The swarm (group public key) to approve into — must be one you own"},
        {"request", Kind::Text, nullptr, false, true, "The enrollment request (magnet or JSON) the member sent"},
        {"label", Kind::Text, "", false, false, "A label for this member"},
        {"ttl_secs", Kind::U64, "7776000", false, false, "Credential validity in seconds (default 90 days)"},
        {"grant", Kind::Text, "serve", false, false,
         "What this credential grants (M5 dedicated control identity): `serve` (default) → a consume/serve "
         "credential; `control` → a **remote-control**-only credential (`CAP_CONTROL`) that can send `swarm "
         "remote-scope` commands to flip this owner's rig models' scope. A control credential is minted against the "
         "member's *control* key and carries no serve access. Granting \"both\" is two approvals — run this once per "
         "request (the member sends a consume request from their consumer key and a control request from their "
         "control key)"}},
       read_swarm_approve},
      {"accept",
       "(Member) Accept a credential the owner returned (verifies + binds to `--identity`). Prints the stored JSON "
       "view",
       {{"credential", Kind::Text, nullptr, false, true, "The credential (magnet or JSON) the owner returned"},
        {"label", Kind::Text, "", false, false,
         "Optional local label override (defaults to the swarm's label on the credential)"}},
       read_swarm_accept},
      {"list", "List this node's swarms as redacted JSON views (no secrets)", {}, read_swarm_list},
      {"revoke", "(Owner) Revoke a member by its public key",
       {{"swarm", Kind::Text, nullptr, false, true, "The swarm (group public key) you own"},
        {"member", Kind::Text, nullptr, false, true, "The member's public key to revoke"}},
       read_swarm_revoke},
      {"remote-scope",
       "(Control member, M5) Send a signed `REMOTE_SCOPE_SET` to a rig: flip one of its models' share scope "
       "(Private/Global/Device) from this device. Needs a stored control credential",
       {{"swarm", Kind::Text, nullptr, false, true,
         "The swarm (group public key) whose stored control credential to present. This node must hold a control "
         "credential for it (from `swarm accept` of a `--grant control` credential), and the global `--identity` "
         "must be the **control key** that credential is bound to"},
        {"provider", Kind::Text, nullptr, false, true, "The target rig's libp2p peer id (the provider to command)"},
        {"model", Kind::Text, nullptr, false, true, "The model (engine handle) to re-scope on the rig"},
        {"scope", Kind::Text, nullptr, false, true, "The new scope: `global` | `private` | `device`"},
        {"timeout_secs", Kind::U64, "30", false, false, "Round-trip timeout in seconds"}},
       read_swarm_remote_scope},
  };
  // Must run for each action, since each swarm reader calls swarm_dir; it also puts the option
  // last in their help.
  for (auto& a : v) a.args.push_back(kSwarmDir);
  return v;
}

// A command with actions (card, swarm) has no reader of its own.
struct SubDef {
  const char* name;
  const char* about;
  std::vector<ArgDef> args;
  std::vector<ActionDef> actions;
  // Null for a command with actions, where command_from_matches takes the action's reader instead.
  // A row with neither actions nor a reader would lead to a call through a null pointer.
  ReadFn read;
};

// Builds the table anew on each call: build uses one copy to define the parser and
// command_from_matches another to read the result. Pointers into a copy are good just as long as
// that copy lives.
std::vector<SubDef> subcommands() {
  return {
      {"provide", "Advertise a local engine's models and serve inbound inference requests", provide_defs(), {},
       read_provide},
      {"serve", "Run the consumer HTTP/SSE gateway (the front door for OpenAI-compatible clients)", serve_defs(), {},
       read_serve},
      {"peer-id",
       "Print the libp2p PeerId for the `--identity` key (creating it if absent) and exit — no swarm. Used to wire "
       "`serve --self-provider <id>` when one machine both provides and consumes (#7 self-serve credit skip)",
       {},
       {},
       read_peer_id},
      {"launch",
       "Launch a coding tool (Claude Code, OpenCode, …) wired to the local Velthorne gateway: sets its endpoint env, "
       "defaults the model to `velthorne/auto`, then execs it. No swarm. See `velthorne launch --list`",
       launch_defs(),
       {},
       read_launch},
      {"connect",
       "Persistently wire a coding tool to the local gateway by writing an Velthorne block into its own config file "
       "(Claude Code, OpenCode, Continue, Hermes, Pi) — the CLI twin of the desktop \"Connect\" button. Backs up any "
       "existing config first. No swarm. See `velthorne connect --list`",
       connect_defs(),
       {},
       read_connect},
      {"disconnect",
       "Un-wire a coding tool: restore the pristine pre-Velthorne config from its backup (or delete a file we "
       "created). The inverse of `connect`, and the CLI twin of the desktop \"Disconnect\" button",
       disconnect_defs(),
       {},
       read_disconnect},
      {"card",
       "Export a signed `.velthorne` card — a secret-free \"magnet for a model\" others import to dial you directly, "
       "no live discovery. Only for a globally-shared model. No swarm. See `card export`",
       {},
       {{"export",
         "Sign and print a card as JSON `{ \"card\": {...}, \"magnet\": \"velthorne:card:...\" }` for MODEL",
         card_export_defs(), read_card_export},
        {"verify",
         "Verify a card (from `--magnet`, `--file`, or stdin) and print its model + provider peer id, or the reason "
         "it's invalid/expired. Exit non-zero on failure",
         card_verify_defs(), read_card_verify}},
       nullptr},
      {"swarm",
       "Manage swarm membership (M3/M4): create a swarm, enroll members, accept a credential. The scriptable twin of "
       "the desktop Swarms panel — enrollment is offline copy/paste. See `swarm`",
       {},
       swarm_actions(),
       nullptr},
  };
}


// ---------------------------------------------------------------------------
// Building the CLI11 definition.

void add_arg(CLI::App& app, const ArgDef& a) {
  // Translates one row into a CLI11 option. The engine row already carries its list of values in
  // its help, so the list is added here for Pricing alone.
  std::string help = a.help;
  if (a.kind == Kind::Pricing) help += "\n\nPossible values: " + possible_values(Kind::Pricing);
  CLI::Option* o = nullptr;
  if (a.kind == Kind::Flag) {
    o = app.add_flag("--" + long_of(a));
    o->description(help);
    // Giving the same flag twice is an error, as it is for single-value options.
    o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return;
  }
  // A positional is shown by its value name alone (usage "[TOOL] [ARGS...]").
  const std::string name = a.positional ? value_name_of(a) : "--" + long_of(a);
  // No variable is bound: CLI11 keeps the values as text, and Matches fetches them after the
  // parse. A name without dashes makes the option positional.
  o = app.add_option(name);
  o->description(help);
  o->type_name(a.positional ? "" : value_name_of(a));
  if (a.repeat && a.positional) {
    // Zero or more words, so "launch claude" parses without any.
    o->expected(0, CLI::detail::expected_max_vector_size);
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else if (a.repeat) {
    // Each use takes one value and TakeAll gathers the uses: "--listen A --listen B" gives both,
    // while "--listen A B" leaves B to be parsed on its own, possibly as the subcommand.
    o->expected(1);
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (a.delimiter) o->delimiter(a.delimiter);
  } else {
    o->expected(1);
    // A second use is refused instead of quietly replacing the first value.
    o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  if (a.def) o->default_str(a.def);
  if (a.required) o->required();
  // The rows come from tables that are gone by the time the parse runs, so the validator needs a
  // row of its own. Capturing `a` by reference would dangle.
  ArgDef copy = a;
  o->check(CLI::Validator(
      [copy](std::string& v) { return check_value(copy, v); }, "", ""));
}

// The app lives on the heap because its subcommands point back to it as their parent; the address
// stays the same when a Definition is moved or returned.
struct Definition {
  std::unique_ptr<CLI::App> app;
  CLI::App* help_cmd = nullptr;
};

void add_help_subcommand(CLI::App& app) {
  auto* h = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // The names after "help" are taken as they are, not parsed as commands.
  h->prefix_command();
}

// Defines the whole parser: node options on the root, then each command with its options or its
// actions. Nothing is parsed here, so help_text can use it as well as parse_command_line.
Definition build() {
  Definition d;
  d.app = std::make_unique<CLI::App>(
      "Velthorne agent — BYO-engine adapters + the HTTP/SSE gateway. Proxies inference to external engines "
      "(Ollama/vLLM/…); never runs a model.",
      kProgramName);
  CLI::App& app = *d.app;
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Exactly one subcommand; "help" is a subcommand too and satisfies this.
  app.require_subcommand(1);
  for (const auto& a : node_defs()) add_arg(app, a);
  for (const auto& s : subcommands()) {
    auto* sub = app.add_subcommand(s.name, s.about);
    for (const auto& a : s.args) add_arg(*sub, a);
    if (!s.actions.empty()) {
      // A command with actions needs one of them chosen, and gets a "help" of its own so that
      // "swarm help approve" works.
      sub->require_subcommand(1);
      for (const auto& act : s.actions) {
        auto* as = sub->add_subcommand(act.name, act.about);
        for (const auto& a : act.args) add_arg(*as, a);
      }
      add_help_subcommand(*sub);
    } else {
      // Without actions no further subcommand is demanded.
      sub->require_subcommand(0, 0);
    }
  }
  add_help_subcommand(app);
  return d;
}


// ---------------------------------------------------------------------------
// Conversion of the matches.

// The subcommand given under `app`.
base::Result<const CLI::App*, ConvError> chosen_under(const CLI::App& app) {
  // Called without a filter, get_subcommands lists those that were parsed, not those defined. The
  // definition allows a single choice, so the first is the choice.
  auto chosen = app.get_subcommands();
  if (chosen.empty()) return base::err(ConvError{"a subcommand is required but one was not provided"});
  return chosen.front();
}

// Finds a command or action by name; both row types have a `name`. The pointer leads into `rows`,
// which must stay alive and unchanged while it is used, and is null when no row matches.
template <class Row>
const Row* row_named(const std::vector<Row>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (name == r.name) return &r;
  return nullptr;
}

// Reached when CLI11 parsed a name that has no row. "help" is such a name, but parse_command_line
// answers it before the conversion starts.
ConvError unrecognized(const std::string& name) { return ConvError{"the subcommand '" + name + "' wasn't recognized"}; }

// The chosen command (or action) read by the reader of its row; the first
// value field left without a value is the error.
base::Result<AgentCommand, ConvError> command_from_matches(const CLI::App& app, Tail launch_tail) {
  const CLI::App* at = VEL_TRY(chosen_under(app));
  // Held in a local until the function ends, because sub, args and act all point into it.
  const std::vector<SubDef> subs = subcommands();
  const SubDef* sub = row_named(subs, at->get_name());
  if (!sub) return base::err(unrecognized(at->get_name()));
  const std::vector<ArgDef>* args = &sub->args;
  ReadFn reader = sub->read;
  // Goes one level down: for "swarm approve", `at` moves from the `swarm` app to the `approve`
  // app, and rows and reader are switched along with it. Reading with the outer app would find
  // none of the action's options.
  if (!sub->actions.empty()) {
    at = VEL_TRY(chosen_under(*at));
    const ActionDef* act = row_named(sub->actions, at->get_name());
    if (!act) return base::err(unrecognized(at->get_name()));
    args = &act->args;
    reader = act->read;
  }
  FieldReader r(at, *args);
  AgentCommand cmd = reader(r, launch_tail);
  // Checked before the record is handed on, since a failed read leaves it with empty fields.
  if (r.err) return base::err(*r.err);
  return cmd;
}

// ---------------------------------------------------------------------------
// Front end.

const CLI::App* deepest(const CLI::App* app, std::string& path_name) {
  // Follows the parsed subcommands down to the last one and collects their names, e.g. the
  // program's name followed by "swarm approve". After a failed parse this still leads to the
  // command being parsed, so the usage shown belongs to it.
  path_name = app->get_name();
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
    path_name += " " + app->get_name();
  }
}

std::string usage_of(const CLI::App* app, const std::string& path_name) {
  // make_usage belongs to CLI::Formatter and not to its base class, hence the cast. With some
  // other formatter the usage is empty and the error message still appears.
  auto fmt = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter());
  std::string u = fmt ? fmt->make_usage(app, path_name) : std::string();
  // The formatter starts with a blank line; keep the usage compact.
  while (!u.empty() && u.front() == '\n') u.erase(u.begin());
  return u;
}

// Lays out the message, the usage of the deepest command reached, and a pointer to --help. `app`
// must be the root, since deepest starts from it.
std::string format_usage_error(const CLI::App& app, const std::string& message) {
  std::string path_name;
  const CLI::App* at = deepest(&app, path_name);
  std::string out = "error: " + message + "\n\n" + usage_of(at, path_name);
  // `out` begins with "error: " and so is not empty, which back() requires.
  if (out.back() != '\n') out += '\n';
  out += "\nFor more information, try '--help'.\n";
  return out;
}

// Walks the definition by name, whether or not anything was parsed. An empty path gives the root.
// On an unknown name the result is null and `bad` holds that name; path_name then covers just the
// part that was found.
const CLI::App* find_path(const CLI::App& app, const std::vector<std::string>& path, std::string& path_name,
                          std::string& bad) {
  const CLI::App* at = &app;
  path_name = app.get_name();
  for (const auto& p : path) {
    const CLI::App* next = nullptr;
    // The filter that accepts everything makes CLI11 list the defined subcommands instead of the
    // parsed ones. "help" is left out, so "help help" is reported as unrecognised.
    for (const auto* s : at->get_subcommands([](const CLI::App*) { return true; }))
      if (s->get_name() == p && p != "help") next = s;
    if (!next) {
      bad = p;
      return nullptr;
    }
    at = next;
    path_name += " " + p;
  }
  return at;
}

std::string help_of(const CLI::App* at, const std::string& path_name) {
  // The full path is passed in so that the usage line shows how the command is really typed, not
  // just its last word.
  auto fmt = at->get_formatter();
  return fmt->make_help(at, path_name, CLI::AppFormatMode::Normal);
}

// Index of the subcommand token: skips node options and their values.
std::optional<std::size_t> subcommand_index(const std::vector<std::string>& args) {
  // Has to name each option of node_defs that takes a value. For {"--listen", "x", "serve"} the
  // match on "--listen" skips "x" and the result is 2; with the option missing from this list it
  // would be 1. "--listen=x" is a single token, equals no entry and skips nothing more.
  static const char* const kValued[] = {"--identity", "--listen", "--bootstrap", "--pcp-gateway", "--status-bind",
                                       "--allowed-host"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // What follows a "--" is plain text, so no subcommand is looked for there.
    if (a == "--") return std::nullopt;
    if (!a.empty() && a[0] == '-') {
      for (const char* v : kValued)
        if (a == v) ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace

// Indexes without a range check, so `k` must be an enumerator that has a row.
const char* engine_kind_name(EngineKind k) { return kEngineRows[static_cast<int>(k)].name; }
const char* pricing_mode_name(PricingArg p) { return kPricingNames[static_cast<int>(p)]; }

// An empty HOME is treated like an unset one. The paths built on "." are then relative to the
// working directory.
fs::path home_dir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return fs::path(".");
  return fs::path(h);
}

// status_bind and allowed_hosts have no place in the NodeConfig, so a caller that needs them must
// take them from its own NodeArgs; the argument here is a copy that gets emptied.
NodeConfig node_config_from_args(NodeArgs args) {
  NodeConfig c;
  c.identity_path = args.identity ? *args.identity : home_dir() / ".velthorne" / "identity.key";
  // One --listen replaces all four default addresses and does not add to them.
  if (!args.listen.empty()) {
    c.listen = std::move(args.listen);
  } else {
    c.listen = {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1",
                "/ip6/::/udp/4001/quic-v1"};
  }
  c.bootstrap = std::move(args.bootstrap);
  c.peer_relay = args.peer_relay;
  c.connection_reversal = args.connection_reversal;
  c.pcp_gateway = std::move(args.pcp_gateway);
  return c;
}

// A given path is used as it is, even when it is relative or does not exist.
fs::path default_swarms_dir(const std::optional<fs::path>& given) {
  if (given) return *given;
  return home_dir() / ".velthorne" / "swarms";
}

// For {"swarm", "approve"} this is that action's help, for an empty path the root's. An unknown
// name gives an empty string, not an error.
std::string help_text(const std::vector<std::string>& path) {
  Definition d = build();
  std::string name, bad;
  const CLI::App* at = find_path(*d.app, path, name, bad);
  if (!at) return {};
  return help_of(at, name);
}

// The order matters: the arguments are rewritten first, then parsed, then "help" is answered, and
// the conversion comes last because "help" has no row to convert. Output for the user is returned
// in ParseExit, with `out` for requested help or version and status 0, `err` for misuse and status
// 2.
ParseResult parse_command_line(const std::vector<std::string>& in) {
  Definition d = build();
  CLI::App& app = *d.app;
  // No arguments count as misuse: the help goes to the error text with status 2, unlike --help.
  if (in.empty()) return ParseExit{2, "", help_of(&app, app.get_name())};

  std::vector<std::string> args = in;
  std::vector<std::string> launch_tail;
  const auto si = subcommand_index(args);
  if (si) {
    const std::string& sub = args[*si];
    // "card" or "swarm" as the last word prints that command's help with status 2 instead of the
    // short message that a subcommand is required. With anything after it, as in "swarm --help",
    // CLI11 decides.
    if ((sub == "card" || sub == "swarm") && *si + 1 == args.size()) {
      std::string name, bad;
      const CLI::App* at = find_path(app, {sub}, name, bad);
      return ParseExit{2, "", help_of(at, name)};
    }
    // Everything after the first "--" following "launch" goes to the tool untouched.
    if (sub == "launch") {
      // {"launch", "claude", "--", "-p", "x"} leaves {"launch", "claude"} to parse and {"-p", "x"}
      // for the tool. Stopping at the first "--" means a later one is kept as an argument of the
      // tool.
      for (std::size_t i = *si + 1; i < args.size(); ++i) {
        if (args[i] == "--") {
          // Copied before the resize, which destroys those elements. `sub` stays valid, since
          // shrinking does not move the ones before i.
          launch_tail.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
          args.resize(i);
          break;
        }
      }
    }
  }

  // "--opt=" is an empty value; CLI11 would take the next argument instead.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Text after a bare "--" is not an option, so it is left as typed.
    if (args[i] == "--") break;
    // Needs at least one letter between the dashes and the equals sign, and the first "=" must be
    // the last character: "--host=" qualifies, while "--api-key=a=" has a real value and is left
    // alone.
    if (args[i].size() > 3 && args[i].rfind("--", 0) == 0 && args[i].back() == '=' &&
        args[i].find('=') == args[i].size() - 1) {
      // "--host=" becomes the two arguments "--host" and "". The extra step of i passes over the
      // inserted one.
      args[i].pop_back();
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
      ++i;
    }
  }

  // CLI11 wants the arguments reversed when given as a vector.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  // The help and version exceptions derive from CLI::ParseError, so their handlers must come
  // before the general one, or "--help" would be reported as an error.
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp&) {
    // Asking the root is enough: its help() hands over to the subcommand that was parsed, so
    // "launch --help" shows the help of `launch`.
    return ParseExit{0, app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    // Replaces CLI11's wording with the sentence chosen_under uses, so both ways of finding no
    // subcommand read alike.
    if (msg.rfind("A subcommand is required", 0) == 0) msg = "a subcommand is required but one was not provided";
    return ParseExit{2, "", format_usage_error(app, msg)};
  }

  // The "help" subcommands print the help of the command they name.
  {
    // Walks down the parsed commands and notes their names until it meets "help" or the end.
    // "swarm help approve" gives prefix {"swarm"} and the remaining word "approve", hence the same
    // path as "help swarm approve".
    std::vector<std::string> prefix;
    const CLI::App* at = &app;
    for (;;) {
      auto subs = at->get_subcommands();
      if (subs.empty()) break;
      const CLI::App* s = subs.front();
      if (s->get_name() == "help") {
        std::vector<std::string> path = prefix;
        // These are the words that prefix_command left unparsed behind "help".
        for (const auto& p : s->remaining()) path.push_back(p);
        std::string name, bad;
        const CLI::App* target = find_path(app, path, name, bad);
        // `bad` is the first word that names no command, so "help swarm foo" complains about
        // "foo".
        if (!target) {
          return ParseExit{2, "", format_usage_error(app, "unrecognized subcommand '" + bad + "'")};
        }
        return ParseExit{0, help_of(target, name), ""};
      }
      prefix.push_back(s->get_name());
      at = s;
    }
  }

  // PeerId is a stand-by value that fills the command until the real one replaces it below. The
  // node options are read from the root app, not from the subcommand.
  Cli cli{node_args_from(app), PeerId{}};
  auto cmd = command_from_matches(app, std::move(launch_tail));
  // Errors found while converting get the same layout and status 2 as errors from the parse
  // itself.
  if (!cmd) return ParseExit{2, "", format_usage_error(app, cmd.error().message)};
  cli.command = std::move(*cmd);
  return cli;
}

}  // namespace agent::cli
