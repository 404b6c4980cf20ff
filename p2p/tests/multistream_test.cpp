// multistream-select: both roles back to back, lazy dialer, refusals, bad lines.
#include <gtest/gtest.h>

#include "p2p/multistream/core.hpp"

namespace p2p::multistream {
namespace VELTHORNE_UNITY_ID {

// Gives the wire form of one line, length prefix and newline included, so tests can join several
// into one input.
base::Bytes msg(std::string_view t) {
  base::Bytes b;
  append_message(b, t);
  return b;
}

// Runs a dialer against a listener in memory until neither has output.
void pump(Dialer& d, Listener& l, base::Bytes first) {
  // The opening bytes come from start() and not from take_output(), so they are passed in
  // separately. The loop then begins with the listener, which now has something to answer.
  l.on_bytes(first);
  // The cap keeps two sides that answer each other forever from hanging the test.
  for (int i = 0; i < 100; ++i) {
    auto to_d = l.take_output();
    if (!to_d.empty()) d.on_bytes(to_d);
    auto to_l = d.take_output();
    if (!to_l.empty()) l.on_bytes(to_l);
    if (to_d.empty() && to_l.empty()) return;
  }
}

TEST(Multistream, MessageEncoding) {
  // The prefix counts the newline: 18 characters plus 1 is 19, or 0x13. In the same way "na" gives
  // 3.
  EXPECT_EQ(msg("/multistream/1.0.0"), base::to_bytes("\x13/multistream/1.0.0\n"));
  EXPECT_EQ(msg("na"), base::to_bytes("\x03na\n"));
}

TEST(Multistream, NegotiatesFirstSupported) {
  Dialer d({"/a", "/b", "/c"});
  // With several proposals the dialer cannot know which one will be taken, so no application data
  // may go out before the answer.
  EXPECT_FALSE(d.may_send_early());
  Listener l([](const std::string& p) { return p == "/b" || p == "/c"; });
  pump(d, l, d.start());
  ASSERT_EQ(d.state(), State::kSelected);
  ASSERT_EQ(l.state(), State::kSelected);
  // The dialer's order decides: "/a" is refused, "/b" is accepted, and "/c" is never needed
  // although the listener supports it too.
  EXPECT_EQ(d.selected(), "/b");
  EXPECT_EQ(l.selected(), "/b");
}

TEST(Multistream, LazyDialerDataFollowsProposal) {
  Dialer d({"/echo"});
  ASSERT_TRUE(d.may_send_early());
  Listener l([](const std::string& p) { return p == "/echo"; });
  base::Bytes first = d.start();
  base::Bytes app = base::to_bytes("hello");
  first.insert(first.end(), app.begin(), app.end());
  // Header, proposal and application data arrive in one piece. The listener has to stop right
  // after the proposal and hand back the rest untouched.
  l.on_bytes(first);
  ASSERT_EQ(l.state(), State::kSelected);
  EXPECT_EQ(l.take_remaining(), app);
  // The reply arrives with the listener's first data.
  base::Bytes reply = l.take_output();
  auto back = base::to_bytes("world");
  reply.insert(reply.end(), back.begin(), back.end());
  // Fed one byte at a time: splitting must not matter.
  for (auto b : reply) d.on_bytes(base::BytesView(&b, 1));
  ASSERT_EQ(d.state(), State::kSelected);
  EXPECT_EQ(d.take_remaining(), back);
}

TEST(Multistream, RefusalsAndFailures) {
  {
    Dialer d({"/x"});
    Listener l([](const std::string&) { return false; });
    pump(d, l, d.start());
    EXPECT_EQ(d.state(), State::kFailed);
    EXPECT_EQ(d.error(), Errc::kProtocolRefused);
    EXPECT_EQ(l.state(), State::kNegotiating);  // listener waits for another proposal
  }
  {
    Dialer d({"/x"});
    d.start();
    // The very first line must be the multistream header, so any other text fails before a
    // protocol is even considered.
    d.on_bytes(msg("/other/1.0.0"));
    EXPECT_EQ(d.error(), Errc::kNotMultistream);
  }
  {
    Dialer d({"/x"});
    d.start();
    // Here the header is right, but the answer names a protocol that was not proposed and is not a
    // refusal either.
    auto b = msg("/multistream/1.0.0");
    auto y = msg("/y");
    b.insert(b.end(), y.begin(), y.end());
    d.on_bytes(b);
    EXPECT_EQ(d.error(), Errc::kUnexpectedReply);
  }
  {
    Dialer d({"/x"});
    d.start();
    d.on_eof();
    EXPECT_EQ(d.error(), Errc::kClosed);
  }
  // The listener's end of the stream: a dialer going away after our "na" was
  // refused, not cut short.
  struct End {
    const char* name;
    std::vector<std::string> proposals;
    Errc error;
  } ends[] = {
      {"before any proposal", {}, Errc::kClosed},
      {"after a refused proposal", {"/x"}, Errc::kProtocolRefused},
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.name);
    Listener l([](const std::string&) { return false; });
    base::Bytes in = msg("/multistream/1.0.0");
    for (const auto& p : c.proposals) {
      auto m = msg(p);
      in.insert(in.end(), m.begin(), m.end());
    }
    l.on_bytes(in);
    // The same end of stream gives different errors: with no proposal seen the stream was merely
    // closed, while after a refused one the refusal is the cause.
    l.on_eof();
    EXPECT_EQ(l.state(), State::kFailed);
    EXPECT_EQ(l.error(), c.error);
  }
}

TEST(Multistream, ListenerRefusesBadInput) {
  auto supported = [](const std::string&) { return false; };
  struct Case {
    const char* name;
    base::Bytes input;
    Errc error;
  };
  // The length of 19 is correct; only the last byte is not a newline.
  base::Bytes no_newline = base::to_bytes("\x13/multistream/1.0.0X");
  base::Bytes empty_msg = {0x00};
  // The first byte adds 0 and asks for another; 0x10 shifted by 7 bits is 2048. The length alone
  // is enough to refuse, as no body follows.
  base::Bytes overlong = {0x80, 0x10};  // 2048 bytes announced
  // Zero written in two bytes where one would do.
  base::Bytes bad_varint = {0x80, 0x00};
  // Each byte says that more will follow. The listener fails after these three and does not wait
  // for an end.
  base::Bytes endless_varint = {0xff, 0xff, 0xff};
  // Every line here is well formed and would just be answered with a refusal; only their number
  // makes the listener give up.
  base::Bytes many = msg("/multistream/1.0.0");
  for (int i = 0; i < 40; ++i) {
    auto m = msg("/nope");
    many.insert(many.end(), m.begin(), m.end());
  }
  Case cases[] = {
      {"missing newline", no_newline, Errc::kMalformedMessage},
      {"empty message", empty_msg, Errc::kMalformedMessage},
      {"overlong line", overlong, Errc::kMessageTooLong},
      {"non-minimal varint", bad_varint, Errc::kMalformedMessage},
      {"endless varint", endless_varint, Errc::kMessageTooLong},
      {"wrong header", msg("/multistream/2.0.0"), Errc::kNotMultistream},
      {"proposal flood", many, Errc::kTooManyProposals},
  };
  for (auto& c : cases) {
    Listener l(supported);
    l.on_bytes(c.input);
    EXPECT_EQ(l.state(), State::kFailed) << c.name;
    EXPECT_EQ(l.error(), c.error) << c.name;
  }
}

TEST(Multistream, ListenerAnswersLsAndNaWithNa) {
  Listener l([](const std::string& p) { return p == "/z"; });
  auto in = msg("/multistream/1.0.0");
  // "ls" and "na" are handled like unsupported proposals and do not end the negotiation, so "/z"
  // can still be selected.
  for (auto t : {"ls", "na", "/z"}) {
    auto m = msg(t);
    in.insert(in.end(), m.begin(), m.end());
  }
  l.on_bytes(in);
  ASSERT_EQ(l.state(), State::kSelected);
  auto expect = msg("/multistream/1.0.0");
  for (auto t : {"na", "na", "/z"}) {
    auto m = msg(t);
    expect.insert(expect.end(), m.begin(), m.end());
  }
  // Compares the whole output, so the listener's own header must come first and the answers must
  // keep the order of the proposals.
  EXPECT_EQ(l.take_output(), expect);
}

}  // namespace
}  // namespace p2p::multistream
