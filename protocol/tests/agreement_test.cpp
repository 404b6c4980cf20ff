/*
 * Tests the audit functions in three stages: finding and removing the echoed nonce, deciding
 * whether two answers agree, and voting across providers. Inputs are built in memory by ok and
 * failed, and the tests share only constants. Most limits are tried on both sides: a nonce at byte
 * 64 or 65, an answer of 15 or 16 characters, a common prefix of 90 or 89 out of 100.
 */
#include "protocol/src/agreement.hpp"

#include <gtest/gtest.h>

namespace protocol {
namespace VELTHORNE_UNITY_ID {

constexpr std::string_view kNonce = "nonce-7f3a9c";

AuditAnswer ok(std::string id, std::string text) { return {std::move(id), std::move(text)}; }
// The reply holds an error in place of a text, standing for a provider that gave no answer.
AuditAnswer failed(std::string id, std::string error) { return {std::move(id), base::err_text(std::move(error))}; }

// Checks one answer; returns its remainder, or "" when it failed the echo check.
std::string echo(std::string answer) {
  const auto out = check_audit_response({ok("p", std::move(answer))}, kNonce);
  // A refusal must also carry the no-echo text, so an empty result cannot hide some other error.
  if (!out.at(0).reply) {
    EXPECT_EQ(out.at(0).reply.error().message, kAuditNoEchoText);
    return "";
  }
  return *out.at(0).reply;
}

const std::string kTwenty = "twenty characters!!!";  // 20 characters

TEST(AuditEcho, NonceOffsetAndSubstance) {
  // The offset counts the bytes before the nonce, and white space after the nonce is dropped from
  // the remainder. The length limit applies to the remainder alone: the 12-byte nonce plus 15
  // characters is 27 in total and is still refused.
  struct Case {
    std::string answer;
    std::string remainder;  // "" = refused
  } cases[] = {
      {std::string(kNonce) + kTwenty, kTwenty},
      {std::string(kNonce) + "   \n" + kTwenty, kTwenty},
      {std::string(64, 'x') + std::string(kNonce) + kTwenty, kTwenty},  // nonce at byte 64
      {std::string(65, 'x') + std::string(kNonce) + kTwenty, ""},       // at byte 65
      {std::string(kNonce) + "fifteen chars!!", ""},                    // 15: not substantive
      {std::string(kNonce) + "sixteen chars!!!", "sixteen chars!!!"},
      {kTwenty, ""},                                                   // no nonce
      // Without a think block, leading white space counts towards the offset.
      {std::string(60, ' ') + std::string(kNonce) + kTwenty, kTwenty},
      {std::string(65, ' ') + std::string(kNonce) + kTwenty, ""},
  };
  // The answer is added to the message because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(echo(c.answer), c.remainder) << c.answer;
}

TEST(AuditEcho, ThinkBlocks) {
  // 200 bytes go well past the 64-byte limit, so the first case can pass only if the closed block
  // is skipped.
  const std::string reasoning(200, 'r');
  // Closed block: the search starts after it (and its trailing white space).
  EXPECT_EQ(echo("  <think>" + reasoning + "</think>\n\n" + std::string(kNonce) + kTwenty), kTwenty);
  // The nonce only inside a closed block does not count.
  EXPECT_EQ(echo("<think>" + std::string(kNonce) + "</think>" + kTwenty), "");
  // Unclosed: the whole answer is searched, so a nonce early in the reasoning passes.
  EXPECT_EQ(echo("<think>" + std::string(kNonce) + " " + kTwenty), kTwenty);
  // With the 7 bytes of the opening tag, the nonce starts at byte 207 of an unclosed block, too
  // late to count.
  EXPECT_EQ(echo("<think>" + reasoning + std::string(kNonce) + kTwenty), "");
}

TEST(AuditEcho, ErrorsAreCopiedAndOrderKept) {
  // One provider error, one good echo and one missing echo; each result must stay at its input's
  // position, and the provider's own error must not be replaced by the no-echo text.
  const auto out = check_audit_response(
      {failed("a", "timed out"), ok("b", std::string(kNonce) + kTwenty), ok("c", "nope")}, kNonce);
  // ASSERT ends the test on a wrong size, before the indexing below could read past the end.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].provider_id, "a");
  EXPECT_EQ(out[0].reply.error().message, "timed out");
  EXPECT_EQ(*out[1].reply, kTwenty);
  EXPECT_EQ(out[2].reply.error().message, kAuditNoEchoText);
}

TEST(AuditAgreement, CommonPrefixRatio) {
  // With 100 characters, each one is worth one percent of the ratio.
  const std::string base(100, 'a');
  auto differ_from = [&](std::size_t i) {  // 1-based character position of the first difference
    std::string s = base;
    // Everything from position i on is changed, so differ_from(91) keeps 90 leading characters in
    // common.
    for (std::size_t k = i - 1; k < s.size(); ++k) s[k] = 'b';
    return s;
  };
  EXPECT_TRUE(audit_answers_agree(base, differ_from(91)));   // 90 / 100
  EXPECT_FALSE(audit_answers_agree(base, differ_from(90)));  // 89 / 100
  // The ratio is taken against the longer answer. Against the shorter one, a pure prefix would
  // always score 100 percent, and the 89-character case below would pass.
  EXPECT_TRUE(audit_answers_agree(base, base.substr(0, 90)));
  EXPECT_FALSE(audit_answers_agree(base, base.substr(0, 89)));
  EXPECT_FALSE(audit_answers_agree(" " + base, base));       // leading space: prefix 0
  EXPECT_TRUE(audit_answers_agree(base + "  \n", base));      // trailing space ignored
  // Identical texts still do not agree when they are below the 16-character limit.
  EXPECT_FALSE(audit_answers_agree("short", "short"));       // not substantive
  EXPECT_TRUE(audit_answers_agree(kTwenty, kTwenty));
  // Characters, not bytes: 100 two-byte characters vs. a 90-character prefix.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  // 180 bytes are 90 whole characters and 178 bytes are 89; an even cut never splits a character.
  EXPECT_TRUE(audit_answers_agree(wide, wide.substr(0, 180)));
  EXPECT_FALSE(audit_answers_agree(wide, wide.substr(0, 178)));
}

TEST(AuditAgreement, Substantive) {
  EXPECT_FALSE(is_substantive_answer(std::string(15, 'x')));
  EXPECT_TRUE(is_substantive_answer(std::string(16, 'x')));
  // Untrimmed, this text has 20 characters and would pass; only the inner 15 may count.
  EXPECT_FALSE(is_substantive_answer("  \t" + std::string(15, 'x') + "\n\xE3\x80\x80"));  // U+3000 trimmed
  std::string four_byte;
  for (int i = 0; i < 16; ++i) four_byte += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(is_substantive_answer(four_byte));
  // An empty needle is found at 0, and with several matches the first offset is returned.
  EXPECT_EQ(find_substring("abc", ""), std::optional<std::size_t>(0));
  EXPECT_EQ(find_substring("abcbc", "bc"), std::optional<std::size_t>(1));
  EXPECT_EQ(find_substring("abc", "x"), std::nullopt);
}

TEST(AuditVote, Outcomes) {
  // The three texts differ in their first character, so no two share a prefix, and each is well
  // over 16 characters, so a disagreement below comes from content and not from length.
  const std::string a = "The capital of France is Paris, of course.";
  const std::string b = "Berlin is the capital city of Germany today.";
  const std::string c = "Rome, the eternal city, is the capital of Italy.";
  using K = AuditOutcome::Kind;
  using V = ProviderVerdict;
  // The numbers in an outcome are zero-based positions, while verdicts and failed list provider
  // ids. Verdicts are compared in order: answering providers come first and failed ones last, so
  // p2 ends the list in the mixed case. An inconclusive vote gives no verdict on those who
  // answered, only NoAnswer for the failures.
  struct Case {
    const char* name;
    std::vector<AuditAnswer> in;
    AuditOutcome outcome;
    std::vector<std::pair<std::string, V>> verdicts;
    std::vector<std::string> failed;
  } cases[] = {
      {"none", {}, {K::Inconclusive, {}}, {}, {}},
      {"one", {ok("p1", a)}, {K::Inconclusive, {}}, {}, {}},
      {"two agree", {ok("p1", a), ok("p2", a)}, {K::Agree, {}}, {{"p1", V::Agreed}, {"p2", V::Agreed}}, {}},
      {"two differ", {ok("p1", a), ok("p2", b)}, {K::Inconclusive, {}}, {}, {}},
      {"third differs",
       {ok("p1", a), ok("p2", a), ok("p3", b)},
       {K::Outliers, {2}},
       {{"p1", V::Agreed}, {"p2", V::Agreed}, {"p3", V::Disagreed}},
       {}},
      {"all different", {ok("p1", a), ok("p2", b), ok("p3", c)}, {K::Inconclusive, {}}, {}, {}},
      {"failure skipped in positions",
       {ok("p1", b), failed("p2", "timeout"), ok("p3", a), ok("p4", a)},
       {K::Outliers, {0}},
       {{"p1", V::Disagreed}, {"p3", V::Agreed}, {"p4", V::Agreed}, {"p2", V::NoAnswer}},
       {"p2"}},
      {"failures only with inconclusive",
       {failed("p1", "x"), ok("p2", a), failed("p3", "y")},
       {K::Inconclusive, {}},
       {{"p1", V::NoAnswer}, {"p3", V::NoAnswer}},
       {"p1", "p3"}},
      {"unsubstantive answers never agree", {ok("p1", "ok"), ok("p2", "ok")}, {K::Inconclusive, {}}, {}, {}},
  };
  // EXPECT lets the remaining checks and cases run after a mismatch, and the name shows which row
  // failed.
  for (const auto& c : cases) {
    const auto t = audit_majority(c.in);
    EXPECT_EQ(t.outcome, c.outcome) << c.name << ": " << t.outcome.to_string();
    EXPECT_EQ(t.verdicts, c.verdicts) << c.name;
    EXPECT_EQ(t.failed_providers, c.failed) << c.name;
  }
}

TEST(AuditVote, Display) {
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ((AuditOutcome{AuditOutcome::Kind::Agree, {}}).to_string(), "Agree");
  EXPECT_EQ((AuditOutcome{AuditOutcome::Kind::Inconclusive, {}}).to_string(), "Inconclusive");
  EXPECT_EQ((AuditOutcome{AuditOutcome::Kind::Outliers, {1}}).to_string(), "Outliers([1])");
  EXPECT_EQ((AuditOutcome{AuditOutcome::Kind::Outliers, {0, 2}}).to_string(), "Outliers([0, 2])");
}

}  // namespace
}  // namespace protocol
