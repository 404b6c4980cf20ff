#include "desktop/core/core_hooks.hpp"

namespace desktop {

// The desktop core's commands register here as they are built.
void install_core(CommandTable& /*table*/, CoreHooks& /*hooks*/, const CoreEnv& /*env*/) {}

}  // namespace desktop
