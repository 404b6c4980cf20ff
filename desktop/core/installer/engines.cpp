/*
 * Maps engine names to ids, health addresses and folders, and uses these to tell whether an engine
 * is installed or answering and to start it. Names go through canonical_engine_name first, so
 * accepted spellings share one path and an unknown one ends as an empty id, which leads to false,
 * an empty address or an error. Ollama and LM Studio are started as child processes and then
 * polled over HTTP, since a started process is no proof of a serving one; the other engines give a
 * hint as the error.
 */
#include "desktop/core/installer/engines.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "agent/src/adapter/http.hpp"
#include "agent/src/adapters/text_util.hpp"
#include "desktop/core/settings.hpp"

namespace desktop {
namespace {

struct EngineRow {
  std::string_view id;
  std::vector<std::string_view> spellings;
};

// The row order is the order list_installed_engines reports. Each id is also among its own
// spellings, so passing an id through canonical_engine_name again gives the same id.
const std::vector<EngineRow>& engine_rows() {
  static const std::vector<EngineRow> rows = {
      {"ollama", {"ollama"}},
      {"lm-studio", {"lm-studio", "lmstudio", "lm_studio"}},
      {"llama.cpp", {"llama.cpp", "llamacpp", "llama-cpp", "llama_cpp"}},
      {"comfyui", {"comfyui", "comfy-ui", "comfy_ui"}},
      {"vllm", {"vllm"}},
      {"exo", {"exo"}},
  };
  return rows;
}

bool present(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}


// Up to `polls` GETs of `url`, `pause` apart; `gave_up` is asked after each
// miss and ends the wait early when it says so.
template <typename GaveUp>
bool poll_until_answers(const std::string& url, int polls, std::chrono::milliseconds pause, GaveUp&& gave_up) {
  // The pause follows each miss, the last included. The wait is therefore polls times pause plus
  // whatever the GETs take; polls of 0 gives false without a request.
  for (int i = 0; i < polls; ++i) {
    if (url_answers(url)) return true;
    if (gave_up()) return false;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

base::Result<void, std::string> start_ollama(const InstallerSettings& s) {
  auto located = find_program("ollama", s.programs);
  if (!located) {
    return base::err("Ollama isn't on this app's PATH. Open Ollama once from Applications, or install it from " +
                     without_scheme(s.sources.ollama_site) + ", then try Run again.");
  }
  SpawnOptions o;
  o.out = o.err = Io::kNull;
  o.new_session = true;
  auto child = spawn(*located, {"serve"}, s.programs, o);
  if (!child) return base::err("start ollama (" + *located + "): " + child.error());
  // A process that started is not yet a server: it may exit at once (a
  // broken install, a port taken by something else).
  std::optional<ExitStatus> ended;
  const bool up = poll_until_answers(engine_health_url("ollama", s.engines), s.timing.server_polls,
                                     s.timing.health_pause, [&] {
                                       // An empty status means the child still runs, and a failed
                                       // query is treated the same, so polling goes on in both
                                       // cases. A recorded exit ends the wait and picks the error
                                       // text below.
                                       auto st = child->try_wait();
                                       if (st && *st) ended = **st;
                                       return ended.has_value();
                                     });
  if (up) {
    // The server must go on after this function returns, so the child handle gives it up here.
    child->detach();
    return {};
  }
  if (ended) {
    return base::err("ollama serve exited right away (" + ended->to_string() +
                     ") — run `ollama serve` in a terminal to see why.");
  }
  child->detach();  // it may still come up; nothing is undone
  // Whole seconds of pauses, without the time the GETs took: 30 polls with 500 ms between them
  // give 15.
  const auto waited = s.timing.health_pause.count() * s.timing.server_polls / 1000;
  return base::err("Ollama started but didn't answer on :" + std::to_string(s.engines.ollama) + " within " +
                   std::to_string(waited) + "s — run `ollama serve` in a terminal to see why.");
}

}  // namespace

std::string canonical_engine_name(std::string_view engine) {
  for (const auto& row : engine_rows())
    for (auto spelling : row.spellings)
      if (engine == spelling) return std::string(row.id);
  return {};
}

std::string engine_health_url(std::string_view engine, const agent::DetectionSettings& at) {
  // Normalized here as well, so callers may pass a spelling or an id. Host and ports come from the
  // detection settings, so a changed port moves the check along with it.
  const std::string id = canonical_engine_name(engine);
  const std::string host = "http://" + at.host + ":";
  if (id == "ollama") return host + std::to_string(at.ollama) + "/api/version";
  if (id == "lm-studio") return host + std::to_string(at.lmstudio) + "/v1/models";
  if (id == "llama.cpp") return host + std::to_string(at.llamacpp) + "/health";
  if (id == "comfyui") return host + std::to_string(at.comfyui) + "/";
  if (id == "vllm") return host + std::to_string(at.vllm) + "/health";
  if (id == "exo") return host + std::to_string(at.exo) + "/";
  return {};
}

std::string without_scheme(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return std::string(url);
}

std::string engine_dir(std::string_view canonical_id) {
  return (data_dir() / "engines" / std::string(canonical_id)).string();
}

bool on_path(std::string_view program, const ProgramSearch& search) {
  return find_program(program, search).has_value();
}

bool url_answers(const std::string& url) {
  auto client = agent::build_http_client(5);
  if (!client) return false;
  return agent::http_get_text(*client, url).has_value();
}

bool engine_ready(std::string_view engine, const InstallerSettings& settings) {
  // llama-server needs a model before it serves, so finding the program already counts as ready;
  // asking its health address would call a fresh install not ready.
  if (canonical_engine_name(engine) == "llama.cpp") return on_path("llama-server", settings.programs);
  const std::string url = engine_health_url(engine, settings.engines);
  return !url.empty() && url_answers(url);
}

bool engine_installed(std::string_view engine, const InstallerSettings& settings) {
  const std::string id = canonical_engine_name(engine);
  const auto& ps = settings.programs;
  if (id == "ollama") return on_path("ollama", ps);
  if (id == "lm-studio") return on_path("lms", ps);
  if (id == "llama.cpp") return on_path("llama-server", ps);
  // The folder checks mirror what the install plans create: comfy-cli's workspace is the engine
  // folder itself, while the vLLM and Exo plans put a venv below it.
  if (id == "comfyui") return on_path("comfy", ps) || present(engine_dir(id) + "/main.py");
  if (id == "vllm") {
    if (on_path("vllm", ps)) return true;
    // The vllm-metal script installs into the home folder, outside the engine folder, so that
    // place is checked on its own.
    if (const char* home = std::getenv("HOME"); home && present(std::string(home) + "/.venv-vllm-metal/bin/vllm")) {
      return true;
    }
    return present(engine_dir(id) + "/venv/bin/vllm");
  }
  if (id == "exo") return on_path("exo", ps) || present(engine_dir(id) + "/venv/bin/exo");
  return false;
}

std::vector<std::string> list_installed_engines(const InstallerSettings& settings) {
  std::vector<std::string> out;
  for (const auto& row : engine_rows())
    if (engine_installed(row.id, settings)) out.emplace_back(row.id);
  return out;
}

base::Result<void, std::string> start_lm_studio(const InstallerSettings& s, int tries) {
  std::optional<std::string> program;
  const auto home = s.programs.home_value();
  // The app's first run writes the CLI: until it may be run, it is not
  // there yet (running it half made fails with "Permission denied").
  const auto runnable = [](const std::string& p) { return p.find('/') == std::string::npos || executable_file(p); };
  for (int i = 0; i < tries && !program; ++i) {
    // The copy in the home folder comes before the PATH search, and each try looks at both afresh,
    // since the file may appear while this loop waits.
    if (home && executable_file(*home + "/.lmstudio/bin/lms")) {
      program = *home + "/.lmstudio/bin/lms";
    } else if (auto found = find_program("lms", s.programs); found && runnable(*found)) {
      program = *found;
    } else {
      std::this_thread::sleep_for(s.timing.lms_pause);
    }
  }
  if (!program) return base::err(std::string("LM Studio CLI (lms) not found yet — open LM Studio once, then retry."));
  SpawnOptions o;
  // Standard output is thrown away; the error stream isn't redirected here, as its text is read
  // after the exit and closes the failure message.
  o.out = Io::kNull;
  auto child = spawn(*program, {"server", "start"}, s.programs, o);
  if (!child) return base::err("lms server start: " + child.error());
  // Waits for `lms` itself, not for the end of its pipe: a server it leaves
  // behind may hold that open for as long as it runs. The exit status says
  // nothing the server's answer doesn't.
  (void)child->wait();
  const std::string err_text = read_available(child->take_err());
  if (poll_until_answers(engine_health_url("lm-studio", s.engines), s.timing.server_polls, s.timing.health_pause,
                         [] { return false; })) {
    return {};
  }
  return base::err("LM Studio server didn't come up on :" + std::to_string(s.engines.lmstudio) +
                   " — is LM Studio installed? " + std::string(agent::trim_ascii(err_text)));
}

base::Result<void, std::string> start_engine(std::string_view engine, const InstallerSettings& settings) {
  const std::string id = canonical_engine_name(engine);
  if (id == "ollama") return start_ollama(settings);
  if (id == "lm-studio") return start_lm_studio(settings, settings.timing.lms_tries);
  if (id == "llama.cpp") {
    return base::err(std::string("llama.cpp needs a model — run `llama-server -m <model.gguf>`; it appears here once it serves."));
  }
  if (id == "comfyui") return base::err(std::string("Start ComfyUI from its folder — `comfy launch` (serves :8188)."));
  if (id == "vllm") return base::err(std::string("vLLM needs a model — run `vllm serve <model>`."));
  if (id == "exo") return base::err(std::string("Start Exo from its folder — run `exo` in the Exo venv."));
  // Quotes the caller's own spelling, as id is empty here.
  return base::err("Don't know how to start " + std::string(engine) + " automatically.");
}

}  // namespace desktop
