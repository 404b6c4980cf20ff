/*
 * Checks how model ids of four slash-separated parts (family, params, quant, digest) are split and
 * built, and how their parts are guessed from names. model_id_split only trims the whole text and
 * cuts it, while model_id_new also normalises the parts. The digest helpers turn text into a short
 * hash that does not depend on the line-ending style. model_id_from_name takes a free-form name
 * and yields family, size and tags, not a full id.
 */
#include "protocol/src/model_id.hpp"

#include <gtest/gtest.h>

namespace VELTHORNE_UNITY_ID {

using protocol::ModelIdPart;

TEST(ModelIdSplit, ExactlyFourNonEmptyParts) {
  auto ok = protocol::model_id_split(" a/b/c/d \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_string(), "a/b/c/d");
  auto kept = protocol::model_id_split("Llama/8B/Q4_K_M/ABC");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->quant, "Q4_K_M");  // split does not normalise
  for (const char* bad : {"a/b/c", "a/b/c/d/e", "a//c/d", "/b/c/d", "a/b/c/", "", "   "}) {
    auto r = protocol::model_id_split(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().input, bad);  // the input with its white space
  }
  EXPECT_EQ(protocol::model_id_split(" a/b/c ").error().input, " a/b/c ");
}

TEST(ModelIdNew, NormalisesParts) {
  struct Case {
    const char* quant;
    const char* want;
  } quants[] = {{" Q4_K_M ", "int4"}, {"q5_k_m", "q5_k_m"}, {"Float16", "fp16"}, {"BFLOAT16", "bf16"}, {"f32", "fp32"},
                {"half", "fp16"},     {"float8", "fp8"},     {"8bit", "int8"},   {"q8_0", "int8"},     {"q4_0", "int4"},
                {"q4_k_s", "int4"},   {"q4", "int4"},        {"q8", "int8"},     {"q40", "q40"},       {"q16", "q16"},
                {"q6_k", "q6_k"},     {"q", "q"},            {"q3_k_l", "q3_k_l"}, {"int16", "int16"},  {"fp64", "fp64"},
                {"MXFP4", "mxfp4"},   {"4bit", "int4"},      {"FP16", "fp16"}};
  // Quant names are trimmed and lower-cased, then known aliases map to one spelling: " Q4_K_M " ->
  // "q4_k_m" -> "int4". Names without an alias pass through, so "q40" is not taken for a q4
  // variant.
  for (const auto& q : quants) {
    auto r = protocol::model_id_new("llama", "8b", q.quant, "d");
    ASSERT_TRUE(r) << q.quant;
    EXPECT_EQ(r->quant, q.want) << q.quant;
  }
  // The digest is trimmed but keeps its case, unlike family and params.
  auto r = protocol::model_id_new(" Llama ", "8B", "int4", " ABC ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_string(), "llama/8b/int4/ABC");
  // Full Unicode lower case, not only ASCII.
  EXPECT_EQ(protocol::model_id_new("ÄÖÜ-Ω", "8b", "int4", "d")->family, "äöü-ω");
  // Bytes that are not UTF-8 (a bad lead, an overlong "A", a lone surrogate)
  // are kept as they are, none lost.
  EXPECT_EQ(protocol::model_id_new("X\xff\xc1\x81\xed\xa0\x80Y", "8b", "int4", "d")->family,
            "x\xff\xc1\x81\xed\xa0\x80y");
  // The error names the part that is empty after trimming.
  EXPECT_EQ(protocol::model_id_new("", "8b", "int4", "d").error(), ModelIdPart::kFamily);
  EXPECT_EQ(protocol::model_id_new("x", " ", "int4", "d").error(), ModelIdPart::kParams);
  EXPECT_EQ(protocol::model_id_new("x", "8b", "  ", "d").error(), ModelIdPart::kQuant);
  EXPECT_EQ(protocol::model_id_new("x", "8b", "int4", "\t").error(), ModelIdPart::kDigest);
}

TEST(ModelIdDigest, LineEndingsNormalised) {
  EXPECT_EQ(protocol::normalize_line_endings("x\r\ny"), "x\ny");
  EXPECT_EQ(protocol::normalize_line_endings("x\ry"), "x\ny");
  EXPECT_EQ(protocol::normalize_line_endings(" x\r\r\n"), "x");
  EXPECT_EQ(protocol::sha256_hex("abc"), "ba7816bf8f01cfea");
  // Hashing normalises first: CRLF becomes LF and the final LF is trimmed, so both sides hash
  // "x\ny".
  EXPECT_EQ(protocol::sha256_hex("x\r\ny"), protocol::sha256_hex("x\ny\n"));
  EXPECT_EQ(protocol::sha256_hex("x\ry"), protocol::sha256_hex("x\ny"));
  EXPECT_EQ(protocol::sha256_hex("x\ny").size(), 16u);
}

TEST(ModelIdFromName, FamilySizeAndTags) {
  struct Case {
    const char* name;
    protocol::ModelNameParts want;
  } cases[] = {
      {"meta-llama/Llama-3.1-8B-Instruct", {"llama-3.1", "8b", {"instruct"}}},
      {"Qwen3-30B-A3B", {"qwen3", "30b-a3b", {}}},
      {"7b-chat", {"7b-chat", "7b", {"chat"}}},
      {"mistral", {"mistral", "unknown", {}}},
      {"", {"", "unknown", {}}},
      {"   ", {"", "unknown", {}}},
      {"org/", {"", "unknown", {}}},
      {"gemma-3n-e4b-it", {"gemma-3n", "e4b", {"it"}}},
      {"qwen2-1.5b", {"qwen2", "1.5b", {}}},
      {"phi-500M-x-y", {"phi", "500m", {"x", "y"}}},
      {"mixtral-8x7b", {"mixtral-8x7b", "unknown", {}}},
      {"m-1.b-7", {"m-1.b-7", "unknown", {}}},
      {"m--8b", {"m-", "8b", {}}},
      {"qwen-14b-a2.7b-q4", {"qwen", "14b-a2.7b", {"q4"}}},
      {"x-8b-ab", {"x", "8b", {"ab"}}},
  };
  // A prefix such as "org/" is dropped, then a size segment divides the name: "gemma-3n-e4b-it"
  // gives family "gemma-3n", params "e4b" and tag "it". An "a3b" right after the size joins it,
  // while "ab" has no number and stays a tag. A size in front, as in "7b-chat", would leave no
  // family, so the whole name is used.
  for (const auto& c : cases) {
    auto got = protocol::model_id_from_name(c.name);
    EXPECT_EQ(got.family, c.want.family) << c.name;
    EXPECT_EQ(got.params, c.want.params) << c.name;
    EXPECT_EQ(got.tags, c.want.tags) << c.name;
  }
}

}  // namespace
