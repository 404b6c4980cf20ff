/*
 * Carries out an install and reports its course through a ProgressSink. run_install claims the
 * engine, leaves early when it is already usable, asks for a blocker or a plan, and hands the plan
 * to a Runner. The Runner performs the steps in order, then the finish check, then an optional
 * model pull, stopping at the first failure. Everything blocks the calling thread, and an ordinary
 * return has emitted one closing "done" or "error" event. The only state shared between calls is
 * the mutex-guarded set of running engines.
 */
#include "desktop/core/installer/runner.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "agent/src/adapter/http.hpp"
#include "agent/src/adapters/text_util.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "desktop/core/installer/engines.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Status = base::Result<void, std::string>;

// Installs that are running, by engine.
class InstallGuard {
 public:
  // Tries to claim the key without waiting: insert reports false when another install already
  // holds it, and the caller must ask held() before going on.
  explicit InstallGuard(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(mu());
    held_ = running().insert(key_).second;
  }
  ~InstallGuard() {
    // A guard that lost the race must leave the set alone; erasing here would release the claim of
    // the install that is still running.
    if (!held_) return;
    std::lock_guard lock(mu());
    running().erase(key_);
  }
  // A copy would erase the key a second time, possibly after another install had claimed it.
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  bool held() const { return held_; }

 private:
  // Function-local statics give one mutex and one set for the whole process, so the claim does not
  // reach installs started by another process.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& running() {
    static std::set<std::string> s;
    return s;
  }
  std::string key_;
  bool held_ = false;
};


// Replaces the first "{}" only; text without one comes back unchanged, and braces inside the
// inserted text are not looked at again.
std::string replace_braces(std::string text, std::string_view with) {
  if (auto p = text.find("{}"); p != std::string::npos) text.replace(p, 2, with);
  return text;
}

// Nothing when stat fails, for example because the file does not exist yet; the download loop
// counts that as zero bytes.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The file's SHA-256 as lower-case hex, or the read error.
base::Result<std::string, std::string> sha256_file(const std::string& path) {
  // sodium_init may be called repeatedly: it returns 1 when the library is already set up, so only
  // a negative result is a failure.
  if (sodium_init() < 0) return base::err(std::string("libsodium unavailable"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(base::os_error_text(errno));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Hashing in 64 KiB pieces keeps memory use constant however large the download is.
  unsigned char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has lost nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error code is saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::err(base::os_error_text(e));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf, static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return base::hex_encode(base::BytesView(digest, sizeof digest));
}

// Executes one plan for one caller. It keeps references to the sink, the plan and the settings, so
// all three must outlive it; run_plan ensures this by finishing the whole run within a single
// call.
class Runner {
 public:
  Runner(const ProgressSink& emit, std::string_view engine, const InstallPlan& plan, const InstallerSettings& s)
      : emit_(emit), engine_(engine), plan_(plan), s_(s) {}

  // Runs the steps, the finish check and the starter model in that order. Each stage returns its
  // error text instead of emitting it, so that fail sends a single "error" event for the whole
  // run.
  Status run() {
    // The closing message starts from the kind of finish check; finish may replace it for
    // StartServer, and a successful starter_model replaces it again.
    std::string closing = closing_text();
    for (const auto& step : plan_.steps) {
      // The visit picks the do_step overload for the step's type, so a new InstallStep alternative
      // will not compile until it has an overload here.
      Status r = std::visit([&](const auto& st) { return do_step(st); }, step);
      if (!r) return fail(r.error());
    }
    if (auto r = finish(closing); !r) return fail(r.error());
    if (plan_.starter_model && engine_ == "ollama") {
      auto r = starter_model(*plan_.starter_model);
      if (!r) return fail(r.error());
      closing = *r;
    }
    emit(engine_, "done", closing);
    return {};
  }

 private:
  void emit(const std::string& engine, const char* kind, std::string message,
            std::optional<std::uint8_t> percent = std::nullopt) {
    emit_(InstallProgress{engine, kind, std::move(message), percent});
  }
  // Events from steps and finish checks carry the plan's canonical id, whereas run, fail and
  // starter_model report under the engine text the caller gave. The two differ when the caller
  // used another spelling.
  void step_event(const char* kind, std::string message, std::optional<std::uint8_t> percent = std::nullopt) {
    emit(plan_.engine, kind, std::move(message), percent);
  }
  // Emits the error event and returns the same text, so the listener and the caller learn the same
  // reason.
  Status fail(const std::string& text) {
    emit(engine_, "error", text);
    return base::err(text);
  }

  std::string closing_text() const {
    if (std::holds_alternative<WaitHealthy>(plan_.finish)) return plan_.engine + " installed and serving";
    if (std::holds_alternative<OnPath>(plan_.finish)) return plan_.engine + " installed — ready to configure";
    if (const auto* n = std::get_if<Note>(&plan_.finish)) return n->text;
    return {};  // StartServer: decided by the outcome
  }

  std::string in_engine_dir(const std::string& file) const { return engine_dir(plan_.engine) + "/" + file; }

  // Runs a program to its end and forwards its output line by line as log events. The order
  // matters: both pipes are drained first, and only then is the exit status collected. A non-zero
  // exit fails the step.
  Status do_step(const RunStep& st) {
    std::string line = "running: " + st.program + " ";
    for (std::size_t i = 0; i < st.args.size(); ++i) line += (i ? " " : "") + st.args[i];
    step_event("phase", line);
    auto child = spawn(st.program, st.args, s_.programs);
    if (!child) return base::err("spawn " + st.program + ": " + child.error());
    // Both pipes are read to their ends, whatever bytes they carry: a child
    // whose output we stopped reading would block on a full pipe.
    const auto log = [&](const std::string& l) { step_event("log", l); };
    drain_both(child->take_out(), child->take_err(), log, log);
    auto status = child->wait();
    if (!status) return base::err(status.error());
    if (!status->success()) return base::err("step failed (" + status->to_string() + "): " + st.program);
    return {};
  }

  // Fetches with curl into a ".part" file, derives progress from that file's growing size, checks
  // the hash when one is known, and only then renames it to the name later steps use.
  Status do_step(const DownloadStep& st) {
    const std::string dir = engine_dir(plan_.engine);
    std::error_code ec;
    // An existing folder is not an error here, so repeating an install passes this point.
    fs::create_directories(dir, ec);
    if (ec) return base::err(base::os_error_text(ec.value()));
    const std::string target = dir + "/" + st.file_name;
    // Fetched under a side name: a file that is incomplete or fails its
    // check never lies where a later step would run it.
    const std::string part = target + ".part";
    step_event("phase", "downloading");

    std::optional<std::uint64_t> total;
    // A HEAD request that follows redirects asks for the size beforehand. It is only for display:
    // if it fails or names no length, the download goes on and progress shows bytes and speed
    // without a percentage.
    if (auto head = capture("curl", {"-sIL", "--proto", s_.sources.protocols, "--proto-redir", s_.sources.protocols, st.url}, s_.programs)) total = final_content_length(head->out);

    SpawnOptions o;
    // The body goes to the file given with -o, so only the error pipe is kept, for the failure
    // message.
    o.out = Io::kNull;
    o.err = Io::kPipe;
    // With -f an HTTP error status makes curl fail instead of saving the error page as the file.
    // --proto limits the first request and --proto-redir the redirects, so a redirect cannot
    // switch to a protocol outside the setting.
    auto curl = spawn("curl",
                      {"-fL", "--proto", s_.sources.protocols, "--proto-redir", s_.sources.protocols, "--silent",
                       "--show-error", st.url, "-o", part},
                      s_.programs, o);
    if (!curl) return base::err("curl " + st.url + ": " + curl.error());

    auto prev_time = Clock::now();
    std::uint64_t prev_size = 0;
    std::optional<ExitStatus> ended;
    for (;;) {
      // Three outcomes: an error from the poll itself, an empty value while curl still runs, or
      // its exit status.
      auto st_now = curl->try_wait();
      if (!st_now) return base::err(st_now.error());
      if (*st_now) {
        ended = **st_now;
        break;
      }
      std::this_thread::sleep_for(s_.timing.download_poll);
      const std::uint64_t cur = file_size(part).value_or(0);
      const auto now = Clock::now();
      // The floor of one millisecond keeps the division below from meeting a zero interval.
      const double elapsed = std::max(0.001, std::chrono::duration<double>(now - prev_time).count());
      // Speed covers the last interval only, not the average since the start. The comparison
      // guards the unsigned subtraction, which would wrap to a huge number if the file had shrunk.
      const double speed = static_cast<double>(cur > prev_size ? cur - prev_size : 0) / elapsed;
      if (!total) {
        step_event("download", format_size(cur) + " downloaded · " + format_rate(speed));
      } else {
        // Capped at 99 because 100 is reported only after curl has exited successfully. The
        // division is sound because final_content_length never returns zero.
        const auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(99, cur * 100 / *total));
        std::uint64_t left = 0;
        // With 50 MB of 200 MB fetched at 5 MB/s, 150 / 5 gives 30, shown as "~30s left" beside
        // 25%. At one byte per second or less, left stays 0 and reads "estimating…".
        if (speed > 1.0) left = static_cast<std::uint64_t>(static_cast<double>(*total > cur ? *total - cur : 0) / speed);
        step_event("download",
                   std::to_string(pct) + "% · " + format_size(cur) + " of " + format_size(*total) + " · " +
                       format_rate(speed) + " · " + time_left_text(left),
                   pct);
      }
      prev_size = cur;
      prev_time = now;
    }
    std::string err_text;
    // There is no output pipe to read, hence the -1; what curl wrote to its error pipe is gathered
    // for the message below.
    drain_both(-1, curl->take_err(), [](const std::string&) {}, [&](const std::string& l) { err_text += l + "\n"; });
    if (!ended->success()) {
      return base::err("download failed (" + ended->to_string() + ") — " + std::string(agent::trim_ascii(err_text)) + " " + st.url);
    }
    step_event("download", "download complete", 100);

    if (st.sha256) {
      auto got = sha256_file(part);
      if (!got) return base::err("checksum " + st.file_name + ": " + got.error());
      // sha256_file yields lower-case hex, so the expected value is lowered as well and letter
      // case cannot cause a mismatch.
      if (*got != agent::ascii_lower(*st.sha256)) {
        ::unlink(part.c_str());
        return base::err("checksum mismatch for " + st.file_name + ": expected " + agent::ascii_lower(*st.sha256) + ", got " + *got +
                         " — the file was deleted and nothing was run");
      }
      step_event("log", st.file_name + ": SHA-256 matches the published checksum");
    } else {
      step_event("log", st.file_name + ": no published checksum, not verified beyond its HTTPS download");
    }
    // Both names lie in the same folder, so the rename swaps the finished file in at once,
    // replacing a copy left by an earlier install.
    if (::rename(part.c_str(), target.c_str()) != 0) return base::err(base::os_error_text(errno));
    return {};
  }

  // Starts the downloaded application and watches it for launch_grace. An exit with failure in
  // that time fails the step; a clean exit, or still running at the end, counts as launched.
  Status do_step(const LaunchStep& st) {
    const std::string file = in_engine_dir(st.file_name);
    step_event("phase", "installing");
    ::chmod(file.c_str(), 0755);  // best effort: the start below reports what matters
    step_event("phase", "launching the AppImage");
    SpawnOptions o;
    // The application outlives the install, so its output is discarded rather than piped to a
    // reader that would go away.
    o.out = o.err = Io::kNull;
    o.new_session = true;
    auto child = spawn(file, {}, s_.programs, o);
    if (!child) return base::err("launch AppImage: " + child.error());
    // The app keeps running; only an exit right after the start is a failure.
    const auto until = Clock::now() + s_.timing.launch_grace;
    while (Clock::now() < until) {
      auto st_now = child->try_wait();
      // Failing to poll says nothing about the application itself, so the watch ends and the
      // launch counts as successful.
      if (!st_now) break;
      if (*st_now) {
        if (!(*st_now)->success()) return base::err("AppImage exited with " + (*st_now)->to_string());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    child->detach();
    step_event("log", st.label + " launched");
    return {};
  }

  // Performs the plan's finish check. Only OnPath and WaitHealthy can fail the install; a Note
  // passes untested, and StartServer writes its outcome into closing.
  Status finish(std::string& closing) {
    if (const auto* p = std::get_if<OnPath>(&plan_.finish)) {
      step_event("phase", "confirming " + p->program + " is installed");
      // The program is looked up afresh on each try, up to on_path_tries times with a pause after
      // each miss.
      for (int i = 0; i < s_.timing.on_path_tries; ++i) {
        if (on_path(p->program, s_.programs)) return {};
        std::this_thread::sleep_for(s_.timing.on_path_pause);
      }
      return base::err(p->program +
                       " not found on PATH after install — open a new terminal, or check the install output above");
    }
    if (const auto* w = std::get_if<WaitHealthy>(&plan_.finish)) {
      step_event("phase", "health-check " + w->url);
      auto client = agent::build_http_client(5);
      if (!client) return base::err(client.error().to_string());
      const auto deadline = Clock::now() + std::chrono::seconds(w->seconds);
      // The deadline is tested before each request, so a request begun just in time may end after
      // it; with seconds at 0 no request is made and the check fails.
      while (Clock::now() < deadline) {
        if (agent::http_get_text(*client, w->url)) return {};
        std::this_thread::sleep_for(s_.timing.health_pause);
      }
      return base::err(plan_.engine + " did not become healthy within " + std::to_string(w->seconds) + "s");
    }
    if (const auto* srv = std::get_if<StartServer>(&plan_.finish)) {
      step_event("phase", "starting the " + plan_.engine + " server");
      auto r = plan_.engine == "lm-studio" ? start_lm_studio(s_, s_.timing.lms_install_tries)
                                           : start_engine(plan_.engine, s_);
      // A server that did not start is still a finished install: the reason goes into the closing
      // text, not into an error.
      closing = r ? srv->up_text : replace_braces(srv->down_text, r.error());
      return {};
    }
    return {};
  }

  // Pulls and warms the model; the closing text, or the failure.
  base::Result<std::string, std::string> starter_model(const std::string& model) {
    const std::string base = "http://" + s_.engines.host + ":" + std::to_string(s_.engines.ollama);
    // A pull of several gigabytes may take hours: no limit on the whole
    // answer, only on a silence.
    agent::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.stream_timeout = std::chrono::milliseconds(0);
    o.idle_timeout = s_.timing.pull_idle;
    auto client = agent::build_http_client(o);
    if (!client) return base::err(client.error().to_string());
    emit(engine_, "phase", "pulling " + model + " (first time can take minutes)");

    std::string last_status;
    std::optional<std::string> pull_error;
    const nlohmann::json pull_body = {{"name", model}, {"stream", true}};
    // The pull is answered with one JSON object per line, and the callback sees each as it
    // arrives. An "error" member stops the stream; "status" members feed the log and leave the
    // last one behind for the check after the call.
    auto r = agent::http_post_stream(*client, base + "/api/pull", pull_body.dump(), {},
                                     [&](std::string_view line) -> agent::EngineResult<agent::LineStep> {
                                       auto j = nlohmann::json::parse(line, nullptr, false);
                                       // Parsing with exceptions off turns a malformed line into a
                                       // value that is not an object, so it is skipped rather than
                                       // ending the pull.
                                       if (!j.is_object()) return agent::LineStep::kMore;
                                       if (auto e = j.find("error"); e != j.end() && e->is_string()) {
                                         pull_error = e->get<std::string>();
                                         return agent::LineStep::kStop;
                                       }
                                       if (auto st = j.find("status"); st != j.end() && st->is_string()) {
                                         const std::string s = st->get<std::string>();
                                         // Ollama repeats a status while a layer downloads; only a
                                         // change is logged, so the listener is not flooded with
                                         // equal lines.
                                         if (s != last_status) emit(engine_, "log", s);
                                         last_status = s;
                                       }
                                       return agent::LineStep::kMore;
                                     });
    // Checked before the transport result, because the reason Ollama gave itself says more than
    // how the stream ended.
    if (pull_error) return base::err("pull " + model + ": " + *pull_error);
    if (!r) return base::err("pull " + model + ": " + r.error().to_string());
    // Ollama ends a finished pull with the status "success"; an answer that
    // stops short of it left the model incomplete.
    if (last_status != "success") {
      return base::err("pull " + model + ": the answer ended before Ollama reported success");
    }

    emit(engine_, "phase", "warming " + model);
    // A minimal chat makes Ollama load the model, and a keep_alive of -1 asks it to keep the model
    // in memory instead of unloading it when idle.
    const nlohmann::json chat = {{"model", model},
                                 {"keep_alive", -1},
                                 {"stream", false},
                                 {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}};
    auto warm_client = agent::build_http_client(5);
    // A client that could not be built is folded into the same result, so both kinds of failure
    // take the one branch below.
    auto warm = warm_client ? agent::http_post_json_text(*warm_client, base + "/api/chat", chat.dump())
                            : agent::EngineResult<std::string>(base::err(warm_client.error()));
    // The model is already complete on disk at this point, so a failed warm-up only alters the
    // closing text and the install still succeeds.
    if (!warm) {
      return engine_ + " ready — " + model + " pulled; warming it up failed (" + warm.error().to_string() +
             "), so the first chat loads it";
    }
    return engine_ + " ready — " + model + " pulled and warm";
  }

  const ProgressSink& emit_;
  std::string engine_;
  const InstallPlan& plan_;
  const InstallerSettings& s_;
};

}  // namespace

// Adapts a generic event emitter to a ProgressSink. The returned function owns the emitter it was
// given, so the caller need not keep it alive.
ProgressSink install_progress_sink(std::function<void(const std::string&, const nlohmann::json&)> emit) {
  return [emit = std::move(emit)](const InstallProgress& p) {
    // nlohmann::json orders members by name, which is the payload's order
    // (engine, kind, message, percent).
    nlohmann::json j = {{"engine", p.engine}, {"kind", p.kind}, {"message", p.message}};
    // The key is left out, not set to null, when an event has no percentage.
    if (p.percent) j["percent"] = *p.percent;
    emit(std::string(kInstallProgressEvent), j);
  };
}

// Steps of 1024 with one decimal: 1023 gives "1023 B" and 1536 gives "1.5 KB". GB is the largest
// unit, so 1024 GB stays "1024.0 GB".
std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  // Starts one below the first unit; bytes is at least 1024 here, so the loop runs at least once
  // and the index is valid when used.
  int unit = -1;
  while (unit < 2 && v >= 1024.0) {
    v /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string format_rate(double bytes_per_second) {
  // Anything not above zero, NaN included, becomes 0, since converting a negative or NaN double to
  // an unsigned integer is undefined.
  const double v = bytes_per_second > 0 ? bytes_per_second : 0;
  return format_size(static_cast<std::uint64_t>(v)) + "/s";
}

// Zero means no estimate rather than finished. 59 gives "~59s left" and 125 gives "~2m 5s left";
// minutes are not folded into hours.
std::string time_left_text(std::uint64_t seconds) {
  if (seconds == 0) return "estimating…";
  if (seconds < 60) return "~" + std::to_string(seconds) + "s left";
  return "~" + std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s left";
}

// Reads the header blocks of a whole redirect chain and returns the length named by the last
// response. A 302 with length 0 followed by a 200 with length 1048576 gives 1048576.
std::optional<std::uint64_t> final_content_length(std::string_view headers) {
  std::optional<std::uint64_t> current;
  while (!headers.empty()) {
    const auto nl = headers.find('\n');
    std::string_view raw = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = agent::ascii_lower(raw);
    if (line.starts_with("http/")) {
      current.reset();  // a new response of the chain begins
      continue;
    }
    // The first usable length within a response wins; a value that does not parse leaves current
    // empty, so a later header may still supply it.
    if (current || line.size() <= 14 || !line.starts_with("content-length:")) continue;
    std::string_view value(line);
    value.remove_prefix(value.find(':') + 1);
    value = value.substr(0, value.find(':'));
    if (auto v = agent::parse_plain_u64(agent::trim_ascii(value))) current = *v;
  }
  // A length of zero is treated as unknown, which also protects the percentage calculation from
  // dividing by it.
  if (current == 0u) return std::nullopt;
  return current;
}

base::Result<void, std::string> run_plan(const ProgressSink& emit, std::string_view engine, const InstallPlan& plan,
                                         const InstallerSettings& settings) {
  return Runner(emit, engine, plan, settings).run();
}

// The entry point for a whole install: claim, readiness check, prerequisites, plan, run. Failures
// before the run are emitted here.
base::Result<void, std::string> run_install(const ProgressSink& emit, std::string_view engine,
                                            const std::optional<std::string>& /*accel*/,
                                            const std::optional<std::string>& variant,
                                            const InstallerSettings& settings, TargetOs os) {
  const std::string text(engine);
  const auto fail = [&](const std::string& why) -> base::Result<void, std::string> {
    emit(InstallProgress{text, "error", why, std::nullopt});
    return base::err(why);
  };
  // The claim uses the canonical name so that two spellings of one engine collide; an unrecognised
  // name falls back to the caller's text.
  const std::string id = canonical_engine_name(engine);
  // Two installs of one engine would run the same installers into the same
  // folder at once.
  InstallGuard guard(id.empty() ? text : id);
  if (!guard.held()) return fail(text + " is already being installed — wait for that install to finish");
  // Checked while the claim is held, so the answer cannot be changed by another install of the
  // same engine in this process.
  if (engine_ready(engine, settings)) {
    emit(InstallProgress{text, "done", text + " is already installed", std::nullopt});
    return {};
  }
  if (auto blocker = install_prerequisite_blocker(engine, os, settings)) return fail(*blocker);
  auto plan = build_install_plan(engine, os, parse_install_variant(variant), settings);
  if (!plan) return fail(plan.error());
  // Returned directly, not through fail: the Runner has already emitted its own closing event, and
  // a second one would follow otherwise.
  return run_plan(emit, engine, *plan, settings);
}

}  // namespace desktop
