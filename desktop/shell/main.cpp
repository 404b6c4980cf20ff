// velthorne-desktop: process entry.
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "desktop/core/agents.hpp"
#include "desktop/core/config.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/shell/shell.hpp"

namespace {

struct ContextJob {
  std::optional<desktop::AppContext> ctx;
  std::string error;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->ctx = desktop::build_app_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using desktop::shell::log_line;
  if (sodium_init() < 0) {
    log_line("velthorne-desktop: the crypto library failed to start");
    return 101;
  }
  std::vector<std::string> args(argv, argv + argc);

  // 1. One instance per login: a later launch hands over and ends.
  bool handed_over = false;
  if (!desktop::shell::acquire_single_instance(args, handed_over)) return handed_over ? 0 : 1;

  // 2. Agents an earlier run left behind.
  desktop::reap_stale_agents(
      desktop::agent_pid_file().string(), desktop::run_ps_comm,
      [](std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }, log_line);

  // Our folder holds keys and ledgers: never readable by others.
  desktop::tighten_data_dir(log_line);

  // 3. Agents die with us on a terminating signal.
  desktop::install_agent_signal_handlers();

  // 4-7. The generated context, built on its own 8 MiB thread.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t th;
  int rc = pthread_create(&th, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    return 101;
  }
  pthread_setname_np(th, "build-app-ctx");
  pthread_join(th, nullptr);
  if (!job.ctx) {
    log_line("velthorne-desktop: the generated application context failed during its creation: " + job.error);
    return 101;
  }

  // 8. The application.
  if (!gtk_init_check(nullptr, nullptr)) {
    log_line("error building Velthorne app: cannot open the display");
    return 101;
  }
  desktop::shell::App app(std::move(*job.ctx), args);
  if (auto built = app.build(); !built) {
    log_line("error building Velthorne app: " + built.error());
    return 101;
  }
  desktop::shell::attach_single_instance(&app);

  // 9. The event loop; its end is the exit event.
  int status = app.run();
  desktop::shell::release_single_instance();
  return status;
}
