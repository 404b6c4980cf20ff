/*
 * Runs the limits of one policy against one message list and returns at the first refusal, so a
 * later step never sees a request that an earlier one turned away. The size step and the term step
 * both read tool-call names and arguments as well as message text. Nothing is kept between calls.
 */
#include "agent/src/gateway/aup.hpp"

#include "agent/src/gateway/unicode.hpp"

namespace agent::gateway {

base::Status<base::Error> aup_check(const AupPolicy& policy, const std::vector<ChatMessage>& messages,
                                    std::optional<std::uint32_t> max_tokens) {
  if (policy.max_messages != 0 && messages.size() > policy.max_messages) {
    return base::err_text("too many messages (" + std::to_string(messages.size()) + " > limit " +
                          std::to_string(policy.max_messages) + ")");
  }
  if (policy.max_prompt_chars != 0 && !messages.empty()) {
    std::uint64_t total = 0;
    for (const auto& m : messages) {
      total += text::char_count(m.content);
      if (m.tool_calls) {
        for (const auto& c : *m.tool_calls) {
          total += text::char_count(c.function.name) + text::char_count(c.function.arguments);
        }
      }
    }
    // Reaching the limit is allowed: with a limit of 10, seven characters of content plus a call
    // named "run" with empty arguments total 10 and pass.
    if (total > policy.max_prompt_chars) {
      return base::err_text("prompt too large (" + std::to_string(total) + " chars > limit " +
                            std::to_string(policy.max_prompt_chars) + ")");
    }
  }
  // A request that names no max_tokens passes, whatever the limit.
  if (policy.max_completion_tokens != 0 && max_tokens && *max_tokens > policy.max_completion_tokens) {
    return base::err_text("max_tokens " + std::to_string(*max_tokens) + " exceeds limit " +
                          std::to_string(policy.max_completion_tokens));
  }
  if (!policy.deny_terms.empty() && !messages.empty()) {
    std::vector<std::string> terms;
    terms.reserve(policy.deny_terms.size());
    // Terms are lowered once here and each haystack the same way below, which makes the search
    // ignore case.
    for (const auto& t : policy.deny_terms) terms.push_back(text::to_lower_unicode(t));
    for (const auto& m : messages) {
      // Each message on its own: a term never matches across two messages.
      std::string haystack = text::to_lower_unicode(m.content);
      if (m.tool_calls) {
        for (const auto& c : *m.tool_calls) {
          // The newline keeps a term such as "abcd" from matching content that ends in "ab"
          // followed by a name that starts with "cd".
          haystack += '\n';
          haystack += text::to_lower_unicode(c.function.name);
          haystack += '\n';
          haystack += text::to_lower_unicode(c.function.arguments);
        }
      }
      for (const auto& t : terms) {
        if (haystack.find(t) != std::string::npos) return base::err_text("request rejected by content policy");
      }
    }
  }
  return {};
}

}  // namespace agent::gateway
