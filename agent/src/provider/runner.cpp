/*
 * Turns the command line's engine choice into a running provider. An explicit kind gets a URL, an
 * adapter built for that kind and, when asked, a launch attempt; auto mode scans the known engines
 * instead and passes the scan itself on as a callback. Both paths end in run_provide_engine, which
 * takes over the node. Errors travel upward as text, and failures to open or start an explicitly
 * chosen engine are not retried with another one.
 */
#include "agent/src/provider/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/http.hpp"
#include "agent/src/adapters/exo.hpp"
#include "agent/src/adapters/llamacpp.hpp"
#include "agent/src/adapters/ollama.hpp"
#include "agent/src/adapters/openai_compat.hpp"
#include "base/utf8.hpp"

namespace agent::provider {
namespace {

namespace fs = std::filesystem;
using cli::EngineKind;

// Joins the system's message and the number, so ENOENT reads "No such file or directory (os error
// 2)" on Linux.
std::string os_text(int e) {
  return std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")";
}

// Reads the whole file and returns the errno value on failure, leaving the wording to the caller,
// which knows the path.
base::Result<std::string, int> read_text(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(int{errno});
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::err(int{e});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The first node (keys in byte order) with an integer inputs.steps >= 0.
std::uint64_t workflow_steps(const std::string& text) {
  // With exceptions off, a parse failure yields a discarded value; that is not an object, so
  // broken JSON gets the default of 20 steps instead of an error.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return 20;
  for (const auto& [key, node] : j.items()) {
    if (!node.is_object()) continue;
    auto inputs = node.find("inputs");
    if (inputs == node.end() || !inputs->is_object()) continue;
    auto steps = inputs->find("steps");
    if (steps == inputs->end()) continue;
    if (steps->is_number_unsigned()) return steps->get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so this mainly sorts out negative ones:
    // a node with steps -1 is passed over and the search goes on to the next node. A fractional
    // value such as 20.5 is passed over as well.
    if (steps->is_number_integer() && steps->get<std::int64_t>() >= 0) return steps->get<std::uint64_t>();
  }
  return 20;
}

const char* kind_label(EngineKind k) {
  switch (k) {
    case EngineKind::Auto: return "auto";
    case EngineKind::Ollama: return "ollama";
    case EngineKind::Vllm: return "vllm";
    case EngineKind::LmStudio: return "lm-studio";
    case EngineKind::LlamaCpp: return "llama.cpp";
    case EngineKind::Exo: return "exo";
    case EngineKind::ComfyUi: return "comfyui";
    case EngineKind::OpenAi: return "openai";
  }
  return "auto";
}

// Only the ComfyUi case uses the templates; the other kinds drop them. The three OpenAI-compatible
// kinds share one adapter and differ in the label handed to it.
EngineResult<EngineAdapterPtr> build_adapter(EngineKind kind, const std::string& url,
                                             std::vector<WorkflowTemplate> templates) {
  switch (kind) {
    case EngineKind::Ollama:
      return EngineAdapterPtr(VEL_TRY(ollama_adapter_open(url)));
    case EngineKind::Vllm:
    case EngineKind::LmStudio:
    case EngineKind::OpenAi:
      return EngineAdapterPtr(VEL_TRY(openai_compat_adapter_open(url, kind_label(kind))));
    case EngineKind::LlamaCpp:
      return EngineAdapterPtr(llamacpp_adapter_new(url, VEL_TRY(build_http_client(5))));
    case EngineKind::Exo:
      return EngineAdapterPtr(exo_adapter_new(url, VEL_TRY(build_http_client(5))));
    case EngineKind::ComfyUi:
      return EngineAdapterPtr(std::make_shared<ComfyUiAdapter>(strip_trailing_slashes(url), VEL_TRY(build_http_client(5)),
                                                               std::move(templates)));
    // run_provide sends Auto to run_auto before it gets here, so this case ends in the error
    // below.
    case EngineKind::Auto:
      break;
  }
  return base::err(EngineError::http("no adapter for auto mode"));
}

constexpr const char* kNoEngine =
    "no local engine detected on the standard ports (ollama :11434, llama.cpp :8080, LM Studio :1234, vLLM :8000, "
    "Exo :52415). Start your engine's server, or pass --engine-kind/--engine to target one";

// Builds the list for the console line, for example "ollama(1 model) @ URL, vllm(2 models) @ URL".
std::string describe(const std::vector<DetectedEngine>& engines) {
  std::string s;
  for (const auto& e : engines) {
    if (!s.empty()) s += ", ";
    const auto n = e.models.size();
    s += e.label + "(" + std::to_string(n) + " model" + (n == 1 ? "" : "s") + ") @ " + e.url;
  }
  return s;
}

// Ollama, then only if that fails LM Studio; each on a 5-second client.
bool autostart_any(const ProvideEnv& env) {
  const auto rows = known_engines(env.engines);
  auto url_of = [&](std::string_view label) {
    for (const auto& r : rows) {
      if (r.label == label) return r.url;
    }
    // A label without a row gives an empty URL rather than an error.
    return std::string();
  };
  if (auto a = ollama_adapter_open(url_of("ollama"))) {
    if (auto spec = autostart::autostart_spec_for("ollama")) {
      if (autostart::autostart_engine(url_of("ollama"), *spec, **a, env.say, env.autostart)) return true;
    }
  }
  if (auto a = openai_compat_adapter_open(url_of("lm-studio"), "lm-studio")) {
    if (auto spec = autostart::autostart_spec_for("lm-studio")) {
      if (autostart::autostart_engine(url_of("lm-studio"), *spec, **a, env.say, env.autostart)) return true;
    }
  }
  return false;
}

base::Result<void, std::string> run_auto(network::NodeHandle node, const ProvideEnv& env, const cli::ProvideArgs& args) {
  if (args.engine) {
    env.say("--engine is ignored in auto mode (auto scans the standard ports); pass --engine-kind to target one engine "
            "at a custom URL");
  }
  const auto rows = known_engines(env.engines);
  // The rows are captured by value because the callback is moved into the provider engine and is
  // called again after this function's locals are out of use.
  DetectFn detect = [rows] { return detect_engines(rows); };
  auto engines = detect();
  if (engines.empty() && args.engine_autostart) {
    env.say("no engine detected — --engine-autostart: attempting to start one");
    // Scans again instead of assuming what was started, so the list holds only engines that
    // detection really found. If the launched engine is still not found, the list stays empty and
    // the check below reports it.
    if (autostart_any(env)) engines = detect();
  }
  if (engines.empty()) {
    if (args.engine_autostart) {
      return base::err(std::string(kNoEngine) + ". (--engine-autostart could not start one — is Ollama or LM Studio installed?)");
    }
    return base::err(std::string(kNoEngine) + ". Tip: pass --engine-autostart to have Velthorne start Ollama / LM Studio for you");
  }
  env.say("auto-detected " + std::to_string(engines.size()) + " engine(s): " + describe(engines));
  // The first announce detects again and fills the routing table.
  return run_provide_engine(ProviderEngine::auto_mode(std::move(detect)), "auto", std::move(node), env, args);
}

}  // namespace

std::string standard_engine_url(EngineKind kind, const DetectionSettings& s) {
  // The starting value also covers an enum value outside the named cases, which would otherwise
  // leave the port unset.
  std::uint16_t port = s.ollama;
  switch (kind) {
    case EngineKind::Auto:
    case EngineKind::Ollama: port = s.ollama; break;
    case EngineKind::Vllm:
    case EngineKind::OpenAi: port = s.vllm; break;
    case EngineKind::LmStudio: port = s.lmstudio; break;
    case EngineKind::LlamaCpp: port = s.llamacpp; break;
    case EngineKind::Exo: port = s.exo; break;
    case EngineKind::ComfyUi: port = s.comfyui; break;
  }
  return "http://" + s.host + ":" + std::to_string(port);
}

// One bad file fails the whole load: an unreadable workflow or one without the marker returns an
// error at once, and the templates gathered so far are dropped. An empty folder gives an empty
// list.
base::Result<std::vector<WorkflowTemplate>, std::string> load_workflow_templates(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::err("workflow dir " + dir.string() + ": " + os_text(ec.value()));
  std::vector<WorkflowTemplate> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::err(os_text(ec.value()));
    const fs::path p = it->path();
    // The comparison is exact, so "a.JSON" is skipped, and so is a file without an extension.
    if (p.extension() != ".json") continue;
    auto text = read_text(p);
    if (!text) return base::err("read " + p.string() + ": " + os_text(text.error()));
    if (text->find("%prompt%") == std::string::npos) return base::err("workflow " + p.string() + " has no %prompt% marker");
    WorkflowTemplate t;
    t.name = p.stem().string();
    // A file name may hold arbitrary bytes; one that is not valid UTF-8 is replaced by a fixed
    // name, so several templates can end up sharing it.
    if (!base::utf8::valid(t.name)) t.name = "workflow";
    t.steps = workflow_steps(*text);
    // Moved last, since the marker search and the step lookup still need the text.
    t.workflow = std::move(*text);
    out.push_back(std::move(t));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. Without this check a partial list would pass for the full one.
  if (ec) return base::err(os_text(ec.value()));
  // Directory order is unspecified, so sorting makes the result repeatable; templates with equal
  // names stay in the order in which they were read.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

base::Result<void, std::string> run_provide(network::NodeHandle node, const ProvideEnv& env, cli::ProvideArgs args) {
  if (args.engine_kind == EngineKind::Auto) return run_auto(std::move(node), env, args);

  // An explicit --engine wins over the standard URL. The chosen URL then serves the adapter, the
  // launcher, the error texts and the provider start-up alike.
  const std::string url = args.engine.value_or(standard_engine_url(args.engine_kind, env.engines));
  std::vector<WorkflowTemplate> templates;
  if (args.engine_kind == EngineKind::ComfyUi && args.comfyui_workflow_dir) {
    auto t = load_workflow_templates(*args.comfyui_workflow_dir);
    if (!t) return base::err("engine " + url + ": " + EngineError::http(t.error()).to_string());
    templates = std::move(*t);
  }
  // Built before any launch attempt, because the launcher is given the adapter of the engine it
  // starts.
  auto adapter = build_adapter(args.engine_kind, url, std::move(templates));
  if (!adapter) return base::err("engine " + url + ": " + adapter.error().to_string());

  if (args.engine_autostart) {
    switch (args.engine_kind) {
      case EngineKind::Ollama: {
        auto spec = autostart::autostart_spec_for("ollama");
        // A failed launch ends the command here, whereas auto mode goes on to try LM Studio.
        if (auto r = autostart::autostart_engine(url, *spec, **adapter, env.say, env.autostart); !r) {
          return base::err(r.error());
        }
        break;
      }
      case EngineKind::Exo:
      case EngineKind::ComfyUi:
      case EngineKind::LlamaCpp:
        // Not an error: the user may start the engine by hand, so the provider start-up continues.
        env.say(std::string("--engine-autostart has no launcher for ") + kind_label(args.engine_kind) +
                " — start it yourself");
        break;
      default:
        break;  // the OpenAI-compatible kinds: the per-engine start-up looks them up
    }
  }
  return run_provide_engine(ProviderEngine(std::move(*adapter)), url, std::move(node), env, args);
}

}  // namespace agent::provider
