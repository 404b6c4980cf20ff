/*
 * Judges whether providers given the same question answered alike. check_audit_response runs
 * first: it strips a leading reasoning block and the echoed nonce, and turns answers without a
 * proper echo into errors. audit_majority takes that output and compares the remaining answers
 * pair by pair. Skipping the first step would let unechoed answers vote.
 */
#include "protocol/src/agreement.hpp"

#include <algorithm>

#include "protocol/src/ledger_text.hpp"

namespace protocol {
namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// The text that must carry the nonce: after a closed leading <think> block
// when there is one, else the answer exactly as received.
std::string_view text_to_check(std::string_view answer) {
  const std::string_view t = text::trim_start(answer);
  if (t.size() >= kThinkOpen.size() && t.substr(0, kThinkOpen.size()) == kThinkOpen) {
    const std::string_view rest = t.substr(kThinkOpen.size());
    // The first closing tag ends the block. Without one the answer is returned untrimmed, so
    // leading white space counts towards the nonce offset.
    if (auto close = find_substring(rest, kThinkClose))
      return text::trim_start(rest.substr(*close + kThinkClose.size()));
  }
  return answer;
}

// With nonce "N42", the answer "N42 The capital is Paris." has offset 0 and a 21-character
// remainder, so it passes; "N42 Paris." leaves 6 characters and fails.
std::optional<std::string> echoed_remainder(std::string_view answer, std::string_view nonce) {
  const std::string_view checked = text_to_check(answer);
  const auto at = find_substring(checked, nonce);
  if (!at || *at > kAuditNonceMaxOffset) return std::nullopt;
  const std::string_view rest = text::trim_start(checked.substr(*at + nonce.size()));
  if (!is_substantive_answer(rest)) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::string AuditOutcome::to_string() const {
  switch (kind) {
    case Kind::Agree:
      return "Agree";
    case Kind::Inconclusive:
      return "Inconclusive";
    case Kind::Outliers: {
      std::string out = "Outliers([";
      for (std::size_t i = 0; i < outliers.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(outliers[i]);
      }
      return out + "])";
    }
  }
  return "Inconclusive";
}

std::optional<std::size_t> find_substring(std::string_view text, std::string_view pattern) {
  const auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool is_substantive_answer(std::string_view t) {
  return text::count_chars(text::trim(t)) >= kAuditMinAnswerChars;
}

bool audit_answers_agree(std::string_view a, std::string_view b) {
  if (!is_substantive_answer(a) || !is_substantive_answer(b)) return false;
  a = text::trim_end(a);
  b = text::trim_end(b);
  const std::size_t longest = std::max(text::count_chars(a), text::count_chars(b));
  // Compare character by character (each character's bytes), stopping at the
  // first difference or the end of either text.
  std::size_t common = 0, i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t la = text::char_len_at(a, i), lb = text::char_len_at(b, j);
    if (a.substr(i, la) != b.substr(j, lb)) break;
    ++common;
    i += la;
    j += lb;
  }
  // The division cannot meet zero, as both texts have at least 16 characters. A shorter text that
  // is a full prefix of the longer agrees at 18 of 20 characters (0.9), not at 17 (0.85).
  return static_cast<double>(common) / static_cast<double>(longest) >= kAuditAgreeRatio;
}

std::vector<AuditAnswer> check_audit_response(const std::vector<AuditAnswer>& answers,
                                              std::string_view nonce) {
  std::vector<AuditAnswer> out;
  out.reserve(answers.size());
  for (const auto& a : answers) {
    if (!a.reply) {
      out.push_back({a.provider_id, base::err(a.reply.error())});
    } else if (auto rest = echoed_remainder(*a.reply, nonce)) {
      out.push_back({a.provider_id, std::move(*rest)});
    } else {
      out.push_back({a.provider_id, base::err_text(kAuditNoEchoText)});
    }
  }
  return out;
}

AuditTally audit_majority(const std::vector<AuditAnswer>& answers) {
  std::vector<const AuditAnswer*> usable, failed;
  for (const auto& a : answers) (a.reply ? usable : failed).push_back(&a);

  AuditTally tally;
  const std::size_t n = usable.size();
  if (n >= 2) {
    std::vector<std::size_t> minority;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t votes = 0;
      // The count includes the answer's vote for itself. With two answers both must match; with
      // three, one match is enough (2 * 2 > 3). Agreement is not transitive, so A and C may differ
      // and still both win through B.
      for (std::size_t j = 0; j < n; ++j) votes += audit_answers_agree(*usable[i]->reply, *usable[j]->reply) ? 1 : 0;
      if (!(votes * 2 > n)) minority.push_back(i);
    }
    // If no answer has a majority, all are in the minority and the outcome stays Inconclusive; two
    // answers therefore never give Outliers.
    if (minority.empty()) {
      tally.outcome.kind = AuditOutcome::Kind::Agree;
    } else if (minority.size() < n) {
      tally.outcome.kind = AuditOutcome::Kind::Outliers;
      tally.outcome.outliers = minority;
    }
  }
  if (tally.outcome.kind != AuditOutcome::Kind::Inconclusive) {
    const auto& out = tally.outcome.outliers;
    for (std::size_t i = 0; i < n; ++i) {
      // Outliers index the usable answers, not the input: if the first of four answers failed,
      // outlier 1 is the third input.
      const bool outlier = std::find(out.begin(), out.end(), i) != out.end();
      tally.verdicts.emplace_back(usable[i]->provider_id,
                                  outlier ? ProviderVerdict::Disagreed : ProviderVerdict::Agreed);
    }
  }
  // Failures are reported even when the outcome is Inconclusive, and come after the usable
  // answers.
  for (const auto* f : failed) {
    tally.verdicts.emplace_back(f->provider_id, ProviderVerdict::NoAnswer);
    tally.failed_providers.push_back(f->provider_id);
  }
  return tally;
}

}  // namespace protocol
