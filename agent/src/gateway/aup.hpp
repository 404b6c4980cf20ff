#pragma once
// The acceptable-use check: message count, prompt size, requested
// completion tokens and denied terms of one chat request. A pure function of
// a read-only policy; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/adapter/chat_message.hpp"
#include "base/result.hpp"

namespace agent::gateway {

// 0 or empty switches a limit off.
struct AupPolicy {
  std::vector<std::string> deny_terms;
  std::uint64_t max_messages = 0;
  std::uint64_t max_prompt_chars = 0;
  std::uint32_t max_completion_tokens = 0;

  bool any_limit() const {
    return !deny_terms.empty() || max_messages != 0 || max_prompt_chars != 0 || max_completion_tokens != 0;
  }
};

// Success, or one of the refusal texts "too many messages ({} > limit {})",
// "prompt too large ({} chars > limit {})", "max_tokens {} exceeds limit {}",
// "request rejected by content policy" (the first failing check in that order).
base::Status<base::Error> aup_check(const AupPolicy& policy, const std::vector<ChatMessage>& messages,
                                    std::optional<std::uint32_t> max_tokens);

}  // namespace agent::gateway
