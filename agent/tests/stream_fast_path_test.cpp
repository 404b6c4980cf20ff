// The fast chunk readers: lines they must take (and what they read), lines
// they must leave to the shared reader, and, through the adapters against a
// fake engine, that a left line still ends as the shared reader says.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/src/adapters/fast_chunk.hpp"
#include "agent/tests/fakes/client.hpp"
#include "agent/tests/fakes/fake_http.hpp"

namespace VELTHORNE_UNITY_ID {

using agent::FastScratch;

// ------------------------------------------------------------ Ollama ----

struct OllamaAccept {
  const char* line;
  const char* content;
  std::optional<std::string> thinking;
  bool done;
  std::optional<std::string> error;
  std::optional<std::uint64_t> eval_count;
};

TEST(FastPathOllama, AcceptsAndReadsAsTheSharedReader) {
  const OllamaAccept cases[] = {
      {R"({"model":"m","message":{"role":"assistant","content":"tok "},"done":false})", "tok ", std::nullopt, false,
       std::nullopt, std::nullopt},
      {R"({"model":"llama3.2","created_at":"2024-08-04T19:22:45.499127Z","message":{"role":"assistant","content":""},)"
       R"("done_reason":"stop","done":true,"total_duration":4883583458,"load_duration":1334875,"prompt_eval_count":26,)"
       R"("prompt_eval_duration":342546000,"eval_count":282,"eval_duration":4535599000})",
       "", std::nullopt, true, std::nullopt, 282},
      {R"({"message":{"content":"","thinking":"hmm"}})", "", "hmm", false, std::nullopt, std::nullopt},
      {R"({"message":{"thinking":null,"content":"a"},"eval_count":null})", "a", std::nullopt, false, std::nullopt,
       std::nullopt},
      // Escapes decode as the shared reader decodes them, surrogate pairs too.
      {R"({"message":{"content":"a\nb \u00e9 \ud83d\ude00 \"q\" \\ \/ \t"}})", "a\nb \xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ / \t",
       std::nullopt, false, std::nullopt, std::nullopt},
      {R"({"message":{"content":"\u003cthink\u003e"}})", "<think>", std::nullopt, false, std::nullopt, std::nullopt},
      {"{\"message\":{\"content\":\"h\xc3\xa9llo \xe2\x82\xac\"}}", "h\xc3\xa9llo \xe2\x82\xac", std::nullopt, false,
       std::nullopt, std::nullopt},
      // JSON white space anywhere between tokens; keys in any order.
      {" { \"done\" : true ,\t\"message\" :\r\n{ \"content\" : \"a\" } } ", "a", std::nullopt, true, std::nullopt,
       std::nullopt},
      {"{}", "", std::nullopt, false, std::nullopt, std::nullopt},
      {R"({"message":{}, "x":-12, "y":0, "z":true, "w":null})", "", std::nullopt, false, std::nullopt, std::nullopt},
      // A key with an escape names the same field for both readers.
      {R"({"\u0064one":true})", "", std::nullopt, true, std::nullopt, std::nullopt},
      {R"({"error":"model not found"})", "", std::nullopt, false, "model not found", std::nullopt},
      {R"({"eval_count":9999999999999999999})", "", std::nullopt, false, std::nullopt, 9999999999999999999ull},
  };
  FastScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const agent::ollama::ChunkView* fast = agent::ollama::fast_read_chat_stream_chunk(c.line, scratch);
    ASSERT_NE(fast, nullptr);
    const agent::ollama::ChunkView& v = *fast;
    EXPECT_EQ(v.content, c.content);
    EXPECT_EQ(v.thinking, c.thinking);
    EXPECT_EQ(v.done, c.done);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.eval_count, c.eval_count);
    auto full = agent::ollama::read_chat_stream_chunk(c.line);
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(agent::ollama::to_chunk(v), *full);
  }
}

// Lines the fast reader leaves alone; the shared reader's verdict on each
// stands (an empty `error` means the shared reader reads it).
struct Declined {
  const char* why;
  std::string line;
  const char* error;
};

const Declined kOllamaDeclined[] = {
    {"duplicate key", R"({"done":true,"done":false})", "duplicate field `done` at line 1 column 20"},
    {"duplicate nested key", R"({"message":{"content":"a","content":"b"}})",
     "duplicate field `content` at line 1 column 36"},
    {"unknown key holding an array", R"({"images":[1,2],"message":{"content":"a"},"done":true})", ""},
    {"deeper nesting under an unknown key", R"({"message":{"content":"a","role":{"x":{"y":[1]}}},"done":true})", ""},
    {"tool calls", R"({"message":{"content":"a","tool_calls":[{"function":{"name":"f"}}]},"done":true})", ""},
    {"positional form", R"([{"content":"a"},true])", ""},
    {"wrong type: null content", R"({"message":{"content":null}})",
     "invalid type: null, expected a string at line 1 column 26"},
    {"wrong type: message null", R"({"message":null})",
     "invalid type: null, expected struct ChatStreamMessage at line 1 column 15"},
    {"wrong type: done text", R"({"done":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 13"},
    {"fraction", R"({"eval_count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
    {"exponent", R"({"eval_count":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 17"},
    {"negative", R"({"eval_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
    {"leading zero", R"({"eval_count":012})", "invalid number at line 1 column 16"},
    {"twenty digits", R"({"eval_count":18446744073709551615,"done":true})", ""},
    {"lone trailing surrogate", R"({"message":{"content":"\udc00"}})",
     "lone leading surrogate in hex escape at line 1 column 29"},
    {"lone leading surrogate", R"({"message":{"content":"\ud800x"}})",
     "unexpected end of hex escape at line 1 column 29"},
    {"unknown escape", R"({"message":{"content":"\x"}})", "invalid escape at line 1 column 25"},
    {"control byte in a string", "{\"message\":{\"content\":\"a\x01\"}}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
    {"trailing comma", R"({"done":true,})", "trailing comma at line 1 column 14"},
    {"trailing text", R"({"done":true}x)", "trailing characters at line 1 column 14"},
    {"form feed is no JSON white space", "{\"done\":true}\f", "trailing characters at line 1 column 14"},
    {"no-break space is no JSON white space", "{\"done\":\xc2\xa0true}", "expected value at line 1 column 9"},
    {"not JSON", "done", "expected value at line 1 column 1"},
};

TEST(FastPathOllama, DeclinesWhatItCannotProve) {
  FastScratch scratch;
  for (const auto& c : kOllamaDeclined) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(agent::ollama::fast_read_chat_stream_chunk(c.line, scratch), nullptr);
    auto full = agent::ollama::read_chat_stream_chunk(c.line);
    EXPECT_EQ(full ? std::string() : full.error().to_string(), c.error);
  }
  // Ill-formed UTF-8 (the HTTP layer refuses it before any reader).
  EXPECT_EQ(agent::ollama::fast_read_chat_stream_chunk("{\"message\":{\"content\":\"\xc0\x80\"}}", scratch), nullptr);
  EXPECT_EQ(agent::ollama::fast_read_chat_stream_chunk("{\"x\":\"\xed\xa0\x80\",\"done\":true}", scratch), nullptr);
  // Lines too long for the quote index take the byte-wise path, with the
  // same checks: ill-formed UTF-8 before an escape, in a key and in a value.
  const std::string pad(1100, 'p');
  EXPECT_EQ(agent::ollama::fast_read_chat_stream_chunk("{\"" + pad + "\xc7n\\u0041\":1}", scratch), nullptr);
  EXPECT_EQ(agent::ollama::fast_read_chat_stream_chunk("{\"message\":{\"content\":\"" + pad + "\xc7n\\n\"}}", scratch),
            nullptr);
  const std::string long_line = "{\"message\":{\"content\":\"" + pad + "\xc3\xa9\\n\"}}";
  const auto* fast = agent::ollama::fast_read_chat_stream_chunk(long_line, scratch);
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->content, pad + "\xc3\xa9\n");
  EXPECT_EQ(agent::ollama::to_chunk(*fast), *agent::ollama::read_chat_stream_chunk(long_line));
}

// ------------------------------------------------------------ OpenAI ----

TEST(FastPathOpenAi, AcceptsAndReadsAsTheSharedReader) {
  const char* const cases[] = {
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok "}}]})",
      (R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1694268190,"model":"x","system_fingerprint":)"
       R"("fp","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,"finish_reason":null}]})"),
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})",
      R"({"choices":[{"delta":{"reasoning_content":"r","content":null,"thinking":"t","reasoning":"s"}}]})",
      R"({"choices":[{"delta":{"content":"a","tool_calls":null}},{"delta":{"content":"b"}}],"usage":null,"error":null})",
      R"({"choices":[{"delta":{"content":"\ud83d\ude00\n"}}]})",
      R"({ "id": "c", "choices": [ { "index": 0, "delta": { "content": "x" }, "finish_reason": null } ] })",
      R"({"choices":[{}]})",
  };
  FastScratch scratch;
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    const auto* fast = agent::openai::fast_read_chat_chunk(line, scratch);
    ASSERT_NE(fast, nullptr);
    auto full = agent::openai::read_chat_chunk(line);
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(agent::openai::to_chunk(*fast), *full);
  }
  // What two of them read, spelled out.
  const auto* fast = agent::openai::fast_read_chat_chunk(cases[4], scratch);
  ASSERT_NE(fast, nullptr);
  ASSERT_EQ(fast->choice_count, 1u);
  EXPECT_EQ(fast->choices[0].reasoning_content, "r");
  EXPECT_EQ(fast->choices[0].content, std::nullopt);
  EXPECT_EQ(fast->choices[0].thinking, "t");
  EXPECT_EQ(fast->choices[0].reasoning, "s");
  fast = agent::openai::fast_read_chat_chunk(cases[3], scratch);
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->choice_count, 0u);
  EXPECT_EQ(fast->usage, (agent::openai::Usage{12, 7}));
}

const Declined kOpenAiDeclined[] = {
    {"choices null", R"({"choices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
    {"delta null", R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct Delta at line 1 column 25"},
    {"content a number", R"({"choices":[{"delta":{"content":1}}]})",
     "invalid type: integer `1`, expected a string at line 1 column 33"},
    {"tool-call fragments", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})", ""},
    {"an error value", R"({"error":"busy"})", ""},
    {"usage count null", R"({"usage":{"prompt_tokens":null}})",
     "invalid type: null, expected u64 at line 1 column 30"},
    {"duplicate delta", R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})",
     "duplicate field `delta` at line 1 column 45"},
    {"duplicate choices", R"({"choices":[],"choices":[]})", "duplicate field `choices` at line 1 column 24"},
    {"more choices than kept inline", R"({"choices":[{},{},{},{},{"delta":{"content":"e"}}]})", ""},
    {"positional choice", R"({"choices":[[{"content":"x"}]]})", ""},
    {"trailing comma in choices", R"({"choices":[{},]})", "trailing comma at line 1 column 16"},
    {"object under an unknown usage key", R"({"usage":{"prompt_tokens":1,"prompt_tokens_details":{"cached":0}}})", ""},
    {"surrogate without its pair", R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
     "lone leading surrogate in hex escape at line 1 column 45"},
    {"empty payload", "", "EOF while parsing a value at line 1 column 0"},
};

TEST(FastPathOpenAi, DeclinesWhatItCannotProve) {
  FastScratch scratch;
  for (const auto& c : kOpenAiDeclined) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(agent::openai::fast_read_chat_chunk(c.line, scratch), nullptr);
    auto full = agent::openai::read_chat_chunk(c.line);
    EXPECT_EQ(full ? std::string() : full.error().to_string(), c.error);
  }
}

// Views of one read stay good while a later read decodes into other slots;
// more escaped strings than slots are left to the shared reader.
TEST(FastPath, ScratchSlots) {
  FastScratch scratch;
  std::string line = R"({"choices":[)";
  for (int i = 0; i < 4; ++i) line += std::string(i ? "," : "") + R"({"delta":{"content":"\u0041","reasoning":"\n"}})";
  line += "]}";
  const auto* fast = agent::openai::fast_read_chat_chunk(line, scratch);
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(agent::openai::to_chunk(*fast), *agent::openai::read_chat_chunk(line));
  line.replace(line.size() - 2, 2, R"(],"id":"\t"})");  // a ninth escaped string
  EXPECT_EQ(agent::openai::fast_read_chat_chunk(line, scratch), nullptr);
}

// Lines of one shape after each other: the memo takes those that differ
// only inside plain string values; every other line is read in full (or
// left). Each answer must be the shared reader's.
TEST(FastPath, MemoMatchesTheSharedReader) {
  const std::string ollama_lines[] = {
      R"({"model":"m","created_at":"t1","message":{"role":"assistant","content":"a"},"done":false})",
      R"({"model":"m","created_at":"t22","message":{"role":"assistant","content":"bcd"},"done":false})",
      R"({"model":"m","created_at":"t3","message":{"role":"assistant","content":""},"done":false})",
      "{\"model\":\"m\",\"created_at\":\"t4\",\"message\":{\"role\":\"assistant\",\"content\":\"\xc3\xa9\"},\"done\":false}",
      R"({"model":"m","created_at":"t5","message":{"role":"assistant","content":"x\ny"},"done":false})",
      R"({"model":"m","created_at":"t6","message":{"role":"assistant","content":"z"},"done":false})",
      // A quote inside a value shifts everything after it: not the memo's shape.
      R"({"model":"m","created_at":"","done":true,"x":"","message":{"role":"assistant","content":"q"},"done":false})",
      R"({"model":"m","created_at":"t7","message":{"role":"assistant","content":"w"},"done":true})",
      R"({"model":"m","created_at":"t8","message":{"role":"assistant","content":"v"},"done":true})",
      R"({"model":"m","created_at":"t9","message":{"role":"assistant","content":"v"},"done":true,"eval_count":3})",
  };
  const bool taken[] = {true, true, true, true, true, true, false, true, true, true};
  FastScratch scratch;
  for (std::size_t i = 0; i < std::size(ollama_lines); ++i) {
    SCOPED_TRACE(ollama_lines[i]);
    const auto* fast = agent::ollama::fast_read_chat_stream_chunk(ollama_lines[i], scratch);
    auto full = agent::ollama::read_chat_stream_chunk(ollama_lines[i]);
    ASSERT_EQ(fast != nullptr, taken[i]);
    if (fast != nullptr) EXPECT_EQ(agent::ollama::to_chunk(*fast), *full);
    else EXPECT_FALSE(full);
    // Taken through the memo: the text is borrowed from the line itself.
    if (i == 1 || i == 2 || i == 8) {
      const std::string& l = ollama_lines[i];
      EXPECT_TRUE(fast->content.data() >= l.data() && fast->content.data() < l.data() + l.size());
    }
  }
  // Ill-formed UTF-8 inside a value never passes through the memo.
  ASSERT_NE(agent::ollama::fast_read_chat_stream_chunk(ollama_lines[0], scratch), nullptr);
  EXPECT_EQ(agent::ollama::fast_read_chat_stream_chunk(
                "{\"model\":\"m\",\"created_at\":\"t1\",\"message\":{\"role\":\"assistant\",\"content\":\"\xc3\"},\"done\":false}",
                scratch),
            nullptr);
  // Nor a control byte.
  ASSERT_NE(agent::ollama::fast_read_chat_stream_chunk(ollama_lines[0], scratch), nullptr);
  EXPECT_EQ(agent::ollama::fast_read_chat_stream_chunk(
                "{\"model\":\"m\",\"created_at\":\"t1\",\"message\":{\"role\":\"assistant\",\"content\":\"\t\"},\"done\":false}",
                scratch),
            nullptr);

  const std::string openai_lines[] = {
      R"({"id":"c1","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})",
      R"({"id":"c2","choices":[{"index":0,"delta":{"content":"bb"},"finish_reason":null}]})",
      R"({"id":"c3","choices":[{"index":0,"delta":{"content":"cc"},"finish_reason":"stop"}]})",
      R"({"id":"c4","choices":[{"index":0,"delta":{"content":"dd"},"finish_reason":"length"}]})",
      R"({"id":"c5","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
      R"({"id":"c6","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":3}})",
  };
  for (const auto& line : openai_lines) {
    SCOPED_TRACE(line);
    const auto* fast = agent::openai::fast_read_chat_chunk(line, scratch);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(agent::openai::to_chunk(*fast), *agent::openai::read_chat_chunk(line));
  }
  // A scratch read with both shapes by turns keeps them apart.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto* o = agent::ollama::fast_read_chat_stream_chunk(ollama_lines[i], scratch);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(agent::ollama::to_chunk(*o), *agent::ollama::read_chat_stream_chunk(ollama_lines[i]));
      const auto* a = agent::openai::fast_read_chat_chunk(openai_lines[i], scratch);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(agent::openai::to_chunk(*a), *agent::openai::read_chat_chunk(openai_lines[i]));
    }
  }
}

// A memo with one changing value (the others kept): the line's length gives
// the value's, so the text before and after it is compared whole. Rows are
// read in order on one scratch; `memo` rows must come through the memo (the
// text borrowed from the line), every answer must be the shared reader's.
TEST(FastPath, MemoWithOneChangingValue) {
  struct Row {
    std::string line;
    bool taken;
    bool memo;
  };
  auto ol = [](std::string content, std::string rest = R"("},"done":false})") {
    return R"({"model":"m","message":{"role":"assistant","content":")" + content + rest;
  };
  const Row rows[] = {
      {ol("a"), true, false},
      {ol("bc"), true, true},
      {ol(""), true, true},
      {ol("0123456789abcdef"), true, true},                       // 16 bytes
      {ol("0123456789abcdefg"), true, true},                      // past one block
      {ol("0123456789abcdef0123456789abcdef0123456789"), true, true},
      {ol("0123456789abcde\xc3\xa9xyz"), true, true},            // UTF-8 across a block edge
      {ol("0123456789abcdef012\xc3"), false, false},              // ill-formed at the end
      {ol("0123456789abcdef012\x01z"), false, false},             // control byte past a block
      {ol("0123456789abcdef01\\\"z"), true, false},               // escape: read in full
      {ol("a"), true, false},
      {ol("q", R"(","x":"y"},"done":false})"), true, false},      // a quote in the "value"
      {ol("a"), true, false},
      {ol("a", R"("},"done":falsf})"), false, false},             // suffix one byte off
      {ol("a", R"("},"done":true})"), true, false},               // suffix of another length
      {ol("b", R"("},"done":true})"), true, true},
      {ol("b", R"("},"done":true)"), false, false},               // one byte short
      {R"({"model":"m","message":{"role":"assistant","content":"b"}})", true, false},
      {R"({"model":"n","message":{"role":"assistant","content":"c"}})", true, true},  // a kept value changes
      {R"({"model":"o","message":{"role":"assistant","content":"d"}})", true, true},
      // Lines shorter than one block.
      {R"({"error":"x"})", true, false},
      {R"({"error":"yy"})", true, true},
      {R"({"error":""})", true, true},
      {"{\"error\":\"\t\"}", false, false},
      {"{\"error\":\"\xc3\"}", false, false},
      {R"({"error":"z"})", true, false},
      {"{\"error\":\"\xc3\xa9\"}", true, true},
      {R"({"error":"z"}})", false, false},
      {R"({"error"})", false, false},
  };
  FastScratch scratch;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const auto* fast = agent::ollama::fast_read_chat_stream_chunk(r.line, scratch);
    auto full = agent::ollama::read_chat_stream_chunk(r.line);
    ASSERT_EQ(fast != nullptr, r.taken);
    if (fast == nullptr) continue;
    ASSERT_TRUE(full);
    EXPECT_EQ(agent::ollama::to_chunk(*fast), *full);
    const std::string_view v = fast->error ? *fast->error : fast->content;
    const bool borrowed = v.data() >= r.line.data() && v.data() <= r.line.data() + r.line.size();
    EXPECT_EQ(borrowed, r.memo);
  }

  // OpenAI: the text after the value is shorter than one block.
  const std::string oa[] = {
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"a"}}]})",
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"0123456789abcdefgh"}}]})",
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"b"}}],"x":1})",
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"b"}}])",
  };
  const bool oa_taken[] = {true, true, true, false};
  for (std::size_t i = 0; i < std::size(oa); ++i) {
    SCOPED_TRACE(oa[i]);
    const auto* fast = agent::openai::fast_read_chat_chunk(oa[i], scratch);
    auto full = agent::openai::read_chat_chunk(oa[i]);
    ASSERT_EQ(fast != nullptr, oa_taken[i]);
    if (fast != nullptr) {
      ASSERT_TRUE(full);
      EXPECT_EQ(agent::openai::to_chunk(*fast), *full);
    }
  }
}

// The memo matched where a line lies in a read: the line's end is where the
// memo's text ends, and must be "\n" or "\r\n" there; anything else is left
// to the line-by-line reader, with nothing changed. Rows run in order on one
// scratch whose memo is the first line's.
TEST(FastPath, MemoReadInPlace) {
  auto ol = [](std::string content, std::string rest = R"("},"done":false})") {
    return R"({"model":"m","message":{"role":"assistant","content":")" + content + rest;
  };
  const std::string next = "\n" + ol("next") + "\n";
  const std::string kept = R"({"model":"mm","message":{"role":"assistant","content":"q"},"done":false})";
  struct Row {
    std::string text;
    std::size_t line;  // length of the line read in place; npos: left
    std::size_t used;
  };
  constexpr std::size_t kLeft = std::string::npos;
  const Row rows[] = {
      {ol("bc") + next, ol("bc").size(), ol("bc").size() + 1},
      {ol("bc") + "\r\n", ol("bc").size(), ol("bc").size() + 2},
      {ol("") + "\n", ol("").size(), ol("").size() + 1},
      {ol("0123456789abcdef0123\xc3\xa9") + "\n", ol("0123456789abcdef0123\xc3\xa9").size(),
       ol("0123456789abcdef0123\xc3\xa9").size() + 1},
      {ol("bc") + "\r\r\n", kLeft, 0},         // a "\r" the line keeps
      {ol("bc") + " \n", kLeft, 0},            // white space after the object
      {ol("bc"), kLeft, 0},                    // no line end yet
      {ol("bc").substr(0, 20), kLeft, 0},      // the read ends inside the line
      {ol("b") + "}\n", kLeft, 0},             // more after the memo's text
      {ol("b\nc") + "\n", kLeft, 0},           // a line end inside the value
      {ol("b\xc3") + "\n", kLeft, 0},          // ill-formed UTF-8
      {ol("b\\\"") + "\n", kLeft, 0},          // an escape
      {ol("a", R"(","x":"y"},"done":false})") + "\n", kLeft, 0},
      {kept + "\n", kept.size(), kept.size() + 1},  // a kept value changes
      {ol("r") + "\n", ol("r").size(), ol("r").size() + 1},
  };
  FastScratch scratch;
  ASSERT_NE(agent::ollama::fast_read_chat_stream_chunk(ol("first"), scratch), nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string before(scratch.ollama_chunk.content);
    std::string_view line;
    std::size_t used = 0;
    const auto* fast = agent::ollama::fast_read_memo_line(r.text, scratch, line, used);
    if (r.line == kLeft) {
      EXPECT_EQ(fast, nullptr);
      EXPECT_EQ(scratch.ollama_chunk.content, before);
      continue;
    }
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(line, std::string_view(r.text).substr(0, r.line));
    EXPECT_EQ(used, r.used);
    auto full = agent::ollama::read_chat_stream_chunk(line);
    ASSERT_TRUE(full);
    EXPECT_EQ(agent::ollama::to_chunk(*fast), *full);
  }

  // OpenAI payloads likewise; an empty read is left.
  const std::string oa = R"({"id":"c","choices":[{"index":0,"delta":{"content":"a"}}]})";
  ASSERT_NE(agent::openai::fast_read_chat_chunk(oa, scratch), nullptr);
  const std::string later = R"({"id":"c","choices":[{"index":0,"delta":{"content":"later"}}]})";
  const std::string read = later + "\n\ndata: x\n";
  std::string_view line;
  std::size_t used = 0;
  const auto* fast = agent::openai::fast_read_memo_line(read, scratch, line, used);
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(line, later);
  EXPECT_EQ(used, later.size() + 1);
  EXPECT_EQ(agent::openai::to_chunk(*fast), *agent::openai::read_chat_chunk(later));
  EXPECT_EQ(agent::openai::fast_read_memo_line("", scratch, line, used), nullptr);
}

// ------------------------------------------------- through the adapters ----

agent::HttpClient test_client() { return fakes::test_client(std::chrono::milliseconds(2000)); }

// One fake engine whose answer is set before each chat.
class Engine {
 public:
  Engine(const char* path, const char* content_type) {
    server_.route("POST", path, [this, content_type](const fakes::Request&, fakes::Conn& c) {
      std::vector<std::string> lines;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines = lines_;
      }
      fakes::stream_lines(c, lines, content_type);
    });
  }
  void answer(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_ = std::move(lines);
  }
  std::string url() const { return server_.url(); }

 private:
  fakes::Server server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

agent::EngineRequest request() {
  agent::EngineRequest r;
  r.model = "m";
  r.messages.push_back({"user", "hi", std::nullopt, std::nullopt, std::nullopt});
  return r;
}

TEST(FastPathAdapters, DeclinedLinesEndAsTheSharedReaderSays) {
  Engine ollama("/api/chat", "application/x-ndjson");
  agent::OllamaAdapter oa(ollama.url(), test_client());
  for (const auto& c : kOllamaDeclined) {
    SCOPED_TRACE(c.why);
    ollama.answer({R"({"message":{"content":"before"}})", c.line, R"({"done":true})"});
    std::vector<std::string> pieces;
    auto out = oa.chat(request(), [&](std::string_view p) { pieces.emplace_back(p); });
    if (*c.error != '\0') {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), std::string("engine response parse error: ") + c.error);
      EXPECT_EQ(pieces, std::vector<std::string>{"before"});
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
      auto full = agent::ollama::read_chat_stream_chunk(c.line);
      std::vector<std::string> want{"before"};
      if (!full->message.content.empty()) want.push_back(full->message.content);
      EXPECT_EQ(pieces, want);
      EXPECT_EQ(out->tool_calls.size(), full->message.tool_calls.size());
    }
  }

  Engine openai("/v1/chat/completions", "text/event-stream");
  agent::OpenAiCompatAdapter ob(openai.url(), test_client(), "openai");
  for (const auto& c : kOpenAiDeclined) {
    SCOPED_TRACE(c.why);
    openai.answer({R"(data: {"choices":[{"delta":{"content":"before"}}]})", "data: " + c.line, "data: [DONE]"});
    std::vector<std::string> pieces;
    auto out = ob.chat(request(), [&](std::string_view p) { pieces.emplace_back(p); });
    EXPECT_EQ(pieces.at(0), "before");
    auto full = agent::openai::read_chat_chunk(c.line);
    if (!full) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), "engine response parse error: " + full.error().to_string());
    } else if (full->error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), "engine http error: openai: \"busy\"");
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
    }
  }
  // The two that carry text or tool calls, spelled out.
  openai.answer({"data: " + kOpenAiDeclined[3].line, "data: " + kOpenAiDeclined[8].line, "data: [DONE]"});
  std::vector<std::string> pieces;
  auto out = ob.chat(request(), [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(pieces, std::vector<std::string>{"e"});
  ASSERT_EQ(out->tool_calls.size(), 1u);
  EXPECT_EQ(out->tool_calls[0].function.name, "f");
}

// A stream mixing taken and left lines hands on every piece in order.
TEST(FastPathAdapters, MixedStream) {
  Engine ollama("/api/chat", "application/x-ndjson");
  ollama.answer({
      R"({"message":{"content":"","thinking":"t"}})",                        // fast
      R"({"message":{"content":"a","images":[]}})",                          // shared reader
      R"({"message":{"content":"b\n"}})",                                    // fast, escape
      R"({"message":{"content":"c","tool_calls":[{"function":{"name":"f"}}]}})",  // shared reader
      R"({"done":true,"eval_count":4})",                                     // fast
  });
  agent::OllamaAdapter a(ollama.url(), test_client());
  std::vector<std::string> pieces;
  auto out = a.chat(request(), [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(pieces, (std::vector<std::string>{"<think>", "t", "</think>\n\n", "a", "b\n", "c"}));
  ASSERT_EQ(out->tool_calls.size(), 1u);
  EXPECT_EQ(out->tool_calls[0].id, "call_1");
  EXPECT_EQ(out->output_tokens, 4u);
}

// Lines of one read taken where they lie, and the odd ones among them split
// off and read line by line, hand on the same pieces: line ends "\n" and
// "\r\n", a kept "\r", white space after the object, blank lines, events
// without the space after "data:".
TEST(FastPathAdapters, ReadsOfManyLines) {
  auto ol = [](const char* content) {
    return std::string(R"({"model":"m","message":{"role":"assistant","content":")") + content +
           R"("},"done":false})";
  };
  Engine ollama("/api/chat", "application/x-ndjson");
  // Each string is one write; the fake adds the last "\n".
  ollama.answer({ol("a") + "\n" + ol("b") + "\r\n" + ol("c") + "\r\r\n" + ol("d") + " \n\n" + ol("e") + "\r\n" +
                     ol("f") + "\n" + ol("g"),
                 ol("h") + "\r\n" + ol("i") + "\n" + R"({"done":true})"});
  agent::OllamaAdapter a(ollama.url(), test_client());
  std::vector<std::string> pieces;
  auto out = a.chat(request(), [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));

  auto ev = [](const char* content) {
    return std::string(R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":")") + content + R"("}}]})";
  };
  Engine openai("/v1/chat/completions", "text/event-stream");
  openai.answer({ev("a") + "\n\n" + ev("b") + "\r\n\r\n" + ev("c") + "\n",
                 "\n" + ev("d") + "\n\n" + ev("e") + " \n\n" + ev("f") + "\r\r\n\n" + ev("g").erase(5, 1) + "\n\n" +
                     ev("h") + "\n",
                 "data: [DONE]"});
  agent::OpenAiCompatAdapter b(openai.url(), test_client(), "openai");
  pieces.clear();
  out = b.chat(request(), [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

}  // namespace
