// Slash commands, session pins and the auto alias.
#include <gtest/gtest.h>

#include "agent/src/slash/slash.hpp"

namespace agent::slash {
namespace VELTHORNE_UNITY_ID {

TEST(SlashCommand, Parse) {
  struct Case {
    std::string text;
    std::optional<SlashCommand> expected;
  };
  // White space is trimmed at both ends and the command word must then match exactly, case
  // included. /models takes the whole rest as its filter, so "llama 3" stays together, while
  // /model accepts one word. Unicode blanks separate words too. The last literal is split because
  // the b would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"  /help  ", HelpCommand{}},
      {"/help me", std::nullopt},
      {"/HELP", std::nullopt},
      {"/models llama 3", ModelsCommand{"llama 3"}},
      {"/models", ModelsCommand{std::nullopt}},
      {"/models   ", ModelsCommand{std::nullopt}},
      {"/models\t  qwen  ", ModelsCommand{"qwen"}},
      {"/model", ShowModelCommand{}},
      {"/model   qwen2.5:7b  ", SetModelCommand{"qwen2.5:7b"}},
      {"/model a b", std::nullopt},
      {"/model\nqwen", std::nullopt},
      {"/help\r", HelpCommand{}},   // trailing white space is trimmed first
      {"/help\r\nx", std::nullopt},
      {"/modelx", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"please /help", std::nullopt},
      {"\xE3\x80\x80/model\xE2\x80\x83qwen", SetModelCommand{"qwen"}},  // Unicode blanks
      {"/model a\xC2\xA0" "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slash_command(c.text), c.expected) << "[" << c.text << "]";
}

TEST(SlashCommand, AutoAlias) {
  // The alias is compared without case and after trimming, but as a whole.
  for (const char* yes : {"auto", "AUTO", " Velthorne/Auto ", "velthorne/auto", "\tAuTo\n"}) {
    EXPECT_TRUE(is_auto_alias(yes)) << yes;
  }
  for (const char* no : {"autos", "auto-1", "velthorne/auto2", "velthorne/", "", "my/auto"}) {
    EXPECT_FALSE(is_auto_alias(no)) << no;
  }
}

TEST(SessionPins, IdleLimit) {
  using namespace std::chrono;
  SessionPinTable t;
  // Times are passed in, so an hour goes by without sleeping.
  const auto t0 = SessionPinTable::Clock::now();
  t.set("key:a", "m1", t0);
  EXPECT_EQ(t.lookup("key:a", t0 + seconds(3599)), std::optional<std::string>("m1"));
  // The read refreshed it: 3599 s later again it is still there.
  EXPECT_EQ(t.lookup("key:a", t0 + seconds(7198)), std::optional<std::string>("m1"));
  // The idle time counts from the last read, at 7198 s, and 3601 s is past the limit.
  EXPECT_EQ(t.lookup("key:a", t0 + seconds(7198 + 3601)), std::nullopt);
  EXPECT_EQ(t.size(), 0u);  // removed
  EXPECT_EQ(t.lookup("local", t0), std::nullopt);
}

TEST(SessionPins, SetSweepsDeadPins) {
  using namespace std::chrono;
  SessionPinTable t;
  const auto t0 = SessionPinTable::Clock::now();
  t.set("a", "m", t0);
  t.set("b", "m", t0 + seconds(3000));
  // At 3700 s "a" has been idle for 3700 s and is swept, while "b" has been idle for only 700 s.
  t.set("c", "m", t0 + seconds(3700));
  EXPECT_EQ(t.size(), 2u);  // a was dead
  t.set("b", "n", t0 + seconds(3700));
  EXPECT_EQ(t.lookup("b", t0 + seconds(3700)), std::optional<std::string>("n"));
}

}  // namespace
}  // namespace agent::slash
