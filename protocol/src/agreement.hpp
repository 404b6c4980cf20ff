#pragma once
// The decision logic of a redundant-execution audit: the same prompt with a
// challenge nonce goes to two or three providers; their answers must echo the
// nonce, and answers agree when they share a long enough common prefix.
// Pure functions over texts; no state, no threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace protocol {

inline constexpr const char* kAuditNoEchoText = "audit response did not echo the challenge nonce";
// The nonce must start within this many bytes of the checked text.
inline constexpr std::size_t kAuditNonceMaxOffset = 64;
inline constexpr std::size_t kAuditMinAnswerChars = 16;
inline constexpr double kAuditAgreeRatio = 0.9;

// One provider's reply: the answer text, or the error text of a failed request.
struct AuditAnswer {
  std::string provider_id;
  base::Result<std::string, base::Error> reply;
};

struct AuditOutcome {
  enum class Kind { Agree, Outliers, Inconclusive };
  Kind kind = Kind::Inconclusive;
  // For Outliers: positions among the usable answers (input order, from 0).
  std::vector<std::size_t> outliers;

  // "Agree", "Inconclusive" or e.g. "Outliers([1, 2])", as logged.
  std::string to_string() const;
  bool operator==(const AuditOutcome&) const = default;
};

enum class ProviderVerdict : std::uint8_t {
  Agreed = 0,     // agreed with the majority
  NoAnswer = 1,   // request failed or the nonce was not echoed
  Disagreed = 2,  // disagreed with the majority
};

struct AuditTally {
  std::vector<std::pair<std::string, ProviderVerdict>> verdicts;
  std::vector<std::string> failed_providers;
  AuditOutcome outcome;
};

// One output per input, same order: errors are copied; an answer becomes what
// follows the echoed nonce, or the error kAuditNoEchoText.
std::vector<AuditAnswer> check_audit_response(const std::vector<AuditAnswer>& answers,
                                              std::string_view nonce);

AuditTally audit_majority(const std::vector<AuditAnswer>& answers);

// At least 16 characters once white space is trimmed from both ends.
bool is_substantive_answer(std::string_view text);

// Byte offset of the first occurrence; an empty pattern is found at 0.
std::optional<std::size_t> find_substring(std::string_view text, std::string_view pattern);

// Whether two answers agree (both substantive, common prefix >= 90% of the
// longer one, trailing white space ignored).
bool audit_answers_agree(std::string_view a, std::string_view b);

}  // namespace protocol
