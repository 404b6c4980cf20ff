#include "desktop/core/core_commands.hpp"
#include "desktop/core/core_hooks.hpp"
#include "desktop/core/supervisor.hpp"
#include "desktop/core/task_pool.hpp"

namespace desktop {

void install_core(CommandTable& table, CoreHooks& hooks, const CoreEnv& env) {
  // Both live as long as the process: the shell keeps the table (whose
  // commands refer to them) until it exits, and the pool's threads may still
  // be answering a call then.
  static Core* const core = new Core(load_settings(), SupervisorConfig::from_environment());
  static BlockingPool* const pool = new BlockingPool();
  static SerialLane* const lane = new SerialLane(*pool);
  core->emit = env.emit;
  core->ops = installer_operations();
  register_core_commands(table, *core);
  hooks.poll_tray_status = [] { return poll_tray_status(core->state); };
  hooks.toggle_sharing = [] { return toggle_sharing(core->state); };
  hooks.stop_all_agents = [] { close_agents(core->state); };
  hooks.resume_sharing = [] { resume_sharing(core->state); };
  hooks.run_async = [](std::function<void()> job) { pool->submit(std::move(job)); };
  hooks.run_serial = [](std::function<void()> job) { lane->submit(std::move(job)); };
}

}  // namespace desktop
