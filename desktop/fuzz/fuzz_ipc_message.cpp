// fuzz-deps: velthorne_desktop
// The bridge message parser and the argument getters on whatever it yields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/core/ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = desktop::parse_ipc_message(text);
  if (!msg) return 0;
  desktop::Args args(msg->command, msg->payload);
  (void)args.text("input");
  (void)args.opt_text("region");
  (void)args.opt_u64("ttlSecs");
  (void)args.opt_u32("maxTokens");
  (void)args.opt_texts("models");
  (void)desktop::encode_ok(msg->payload.json);
  (void)desktop::encode_err(msg->command);
  return 0;
}
