// The provider's kept answers and open streams: ages, caps, owners, and the
// poll cursor that releases acknowledged frames.
#include <gtest/gtest.h>

#include "agent/src/provider/results.hpp"
#include "agent/src/provider/streams.hpp"
#include "agent/tests/fakes/provider_node.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

using fakes::nonce_of;

base::Bytes text_frame(const std::string& t) { return serve::encode_serve_frame(serve::TextChunk{t}); }

// The text pieces a Chunks reply carries, and its cursor and done flag.
struct Polled {
  std::uint32_t next = 0;
  bool done = false;
  std::vector<std::string> texts;
};
Polled polled(const serve::StreamReply& r) {
  const auto& c = std::get<serve::StreamChunks>(r);
  Polled p{c.next_index, c.done, {}};
  auto chunks = serve::decode_serve_response(c.body);
  EXPECT_TRUE(chunks.has_value());
  for (const auto& ch : *chunks) {
    if (const auto* t = std::get_if<serve::TextChunk>(&ch)) p.texts.push_back(t->text);
    if (std::holds_alternative<serve::DoneChunk>(ch)) p.texts.push_back("<done>");
    if (const auto* e = std::get_if<serve::ErrorChunk>(&ch)) p.texts.push_back("<error " + e->text + ">");
  }
  return p;
}

TEST(ResultTable, FetchStatesAndOwner) {
  ResultTable t;
  const auto n = nonce_of(1);
  EXPECT_EQ(t.fetch(n, "a", kT0), serve::FetchReply{serve::FetchNotFound{}});
  t.mark_pending(n, "a", kT0);
  EXPECT_EQ(t.fetch(n, "a", kT0), serve::FetchReply{serve::FetchPending{}});
  EXPECT_EQ(t.fetch(n, "b", kT0), serve::FetchReply{serve::FetchForbidden{}});  // even while pending
  const std::vector<base::Bytes> frames{text_frame("x"), text_frame("y")};
  t.store(n, "a", frames, kT0 + 5);
  // Ready carries exactly the buffered body of the stored frames, every time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(t.fetch(n, "a", kT0 + 5), serve::FetchReply{serve::FetchReady{serve::concat_serve_frames(frames)}});
  }
  EXPECT_EQ(t.fetch(n, "b", kT0 + 5), serve::FetchReply{serve::FetchForbidden{}});
}

TEST(ResultTable, AgeBoundary) {
  ResultTable t;
  t.store(nonce_of(2), "a", {text_frame("x")}, kT0 + 10'000'000);  // a time in the future counts as age 0
  t.store(nonce_of(1), "a", {text_frame("x")}, kT0);
  EXPECT_TRUE(std::holds_alternative<serve::FetchReady>(t.fetch(nonce_of(1), "a", kT0 + 120'000)));
  EXPECT_TRUE(std::holds_alternative<serve::FetchNotFound>(t.fetch(nonce_of(1), "a", kT0 + 120'001)));
  EXPECT_TRUE(std::holds_alternative<serve::FetchReady>(t.fetch(nonce_of(2), "a", kT0 + 120'001)));
}

TEST(ResultTable, CapsEvictTheOldest) {
  ResultTable t;
  for (std::uint32_t i = 0; i < 257; ++i) t.store(nonce_of(i), "a", {text_frame("x")}, kT0 + i);
  EXPECT_EQ(t.size(), kMaxResults);
  EXPECT_FALSE(t.contains(nonce_of(0)));
  EXPECT_TRUE(t.contains(nonce_of(1)));
  // A pending mark runs the caps before inserting: 257 until the next store.
  t.mark_pending(nonce_of(999), "a", kT0 + 1000);
  EXPECT_EQ(t.size(), kMaxResults + 1);

  // One answer above 64 MiB evicts every older entry, then itself.
  ResultTable big;
  big.store(nonce_of(1), "a", {text_frame("x")}, kT0);
  big.store(nonce_of(2), "a", {base::Bytes(kMaxResultBytes + 1, 1)}, kT0 + 1);
  EXPECT_EQ(big.size(), 0u);
}

TEST(StreamTable, CursorReleasesAcknowledgedFrames) {
  StreamTable t;
  const auto n = nonce_of(1);
  t.open(n, "a", kT0);
  for (int i = 0; i < 5; ++i) t.append(n, text_frame(std::to_string(i)), kT0);

  struct Case {
    std::uint32_t index;
    std::uint32_t next;
    std::vector<std::string> texts;
  };
  // Frames 0..4 held: index 2 gets 2..4 and keeps them; index 9 clamps to 5
  // and drops them; index 0 afterwards only sees what came later.
  const std::vector<Case> before{{2, 5, {"2", "3", "4"}}, {2, 5, {"2", "3", "4"}}, {9, 5, {}}, {0, 5, {}}};
  for (const auto& c : before) {
    const auto p = polled(t.poll(n, "a", c.index, kT0));
    EXPECT_EQ(p.next, c.next) << c.index;
    EXPECT_EQ(p.texts, c.texts) << c.index;
    EXPECT_FALSE(p.done);
  }
  t.append(n, text_frame("5"), kT0);
  t.append(n, serve::encode_serve_frame(serve::DoneChunk{}), kT0);
  auto p = polled(t.poll(n, "a", 0, kT0));
  EXPECT_EQ(p.texts, (std::vector<std::string>{"5", "<done>"}));
  EXPECT_EQ(p.next, 7u);
  EXPECT_TRUE(p.done);
  p = polled(t.poll(n, "a", 7, kT0));
  EXPECT_TRUE(p.texts.empty());
  EXPECT_TRUE(p.done);  // every poll after Done says done

  EXPECT_EQ(t.poll(n, "b", 0, kT0), serve::StreamReply{serve::StreamForbidden{}});
  EXPECT_EQ(t.poll(nonce_of(2), "a", 0, kT0), serve::StreamReply{serve::StreamNotFound{}});
}

// Frames appended as one batch join the single frames in order, set done
// when they hold the end, and the encoded poll says what the poll says.
TEST(StreamTable, BatchedFramesJoinTheStreamInOrder) {
  StreamTable t;
  const auto n = nonce_of(1);
  auto h = t.open(n, "a", kT0);
  FrameBatch batch;
  t.append(h, batch, kT0);  // an empty batch changes nothing
  EXPECT_TRUE(polled(t.poll(n, "a", 0, kT0)).texts.empty());
  t.append(h, text_frame("0"), kT0);
  batch.add(text_frame("1"));
  batch.add(text_frame("2"));
  t.append(h, batch, kT0);
  EXPECT_TRUE(batch.empty());
  auto p = polled(t.poll(n, "a", 1, kT0));  // the consumer holds frame 0
  EXPECT_EQ(p.texts, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(p.next, 3u);
  EXPECT_FALSE(p.done);
  // Into an emptied stream (everything acknowledged), then behind held frames.
  EXPECT_TRUE(polled(t.poll(n, "a", 3, kT0)).texts.empty());
  batch.add(text_frame("3"));
  t.append(h, batch, kT0);
  batch.add(text_frame("4"));
  batch.add(serve::encode_serve_frame(serve::DoneChunk{}));
  t.append(h, batch, kT0);
  for (const std::uint32_t index : {0u, 3u, 4u, 6u, 9u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(t.poll_encoded(n, "a", index, kT0), serve::encode_stream_frame(t.poll(n, "a", index, kT0)));
  }
  StreamTable u;
  auto g = u.open(n, "a", kT0);
  batch.add(text_frame("x"));
  batch.add(serve::encode_serve_frame(serve::DoneChunk{}));
  u.append(g, batch, kT0);
  p = polled(u.poll(n, "a", 0, kT0));
  EXPECT_EQ(p.texts, (std::vector<std::string>{"x", "<done>"}));
  EXPECT_TRUE(p.done);
  // A batch for a stream that was replaced is dropped.
  u.open(n, "b", kT0);
  batch.add(text_frame("late"));
  u.append(g, batch, kT0);
  EXPECT_TRUE(polled(u.poll(n, "b", 0, kT0)).texts.empty());
  EXPECT_EQ(u.poll_encoded(n, "a", 0, kT0), base::Bytes{0xF3});
  EXPECT_EQ(u.poll_encoded(nonce_of(2), "a", 0, kT0), base::Bytes{0xF2});
}

TEST(StreamTable, IdleStreamsGoAndLateFramesAreDropped) {
  StreamTable t;
  t.open(nonce_of(1), "a", kT0);
  EXPECT_TRUE(std::holds_alternative<serve::StreamChunks>(t.poll(nonce_of(1), "a", 0, kT0 + 120'000)));
  // The poll touched it at +120000; idle 120001 ms later it is gone.
  EXPECT_EQ(t.poll(nonce_of(1), "a", 0, kT0 + 240'001), serve::StreamReply{serve::StreamNotFound{}});
  t.append(nonce_of(1), text_frame("late"), kT0);  // no state: dropped, nothing created
  EXPECT_FALSE(t.contains(nonce_of(1)));

  // Sweeps that find nothing idle are skipped; the one that is due still
  // finds every idle state, also one touched when the clock stood earlier.
  StreamTable u;
  u.open(nonce_of(1), "a", kT0 + 1000);
  u.open(nonce_of(2), "a", kT0);  // the clock went back
  (void)u.poll(nonce_of(1), "a", 0, kT0 + 100'000);
  (void)u.poll(nonce_of(3), "a", 0, kT0 + 120'001);  // 2 idle for 120001 ms
  EXPECT_TRUE(u.contains(nonce_of(1)));
  EXPECT_FALSE(u.contains(nonce_of(2)));
  (void)u.poll(nonce_of(3), "a", 0, kT0 + 220'000);
  EXPECT_TRUE(u.contains(nonce_of(1)));
  (void)u.poll(nonce_of(3), "a", 0, kT0 + 220'001);
  EXPECT_FALSE(u.contains(nonce_of(1)));
}

TEST(StreamTable, FinishIfOpenOnlyEndsAnUnfinishedStream) {
  StreamTable t;
  const auto err = serve::encode_serve_frame(serve::ErrorChunk{"provider generation failed"});
  auto one = t.open(nonce_of(1), "a", kT0);
  t.append(one, text_frame("t"), kT0);
  t.finish_if_open(one, err, kT0);
  auto p = polled(t.poll(nonce_of(1), "a", 0, kT0));
  EXPECT_EQ(p.texts, (std::vector<std::string>{"t", "<error provider generation failed>"}));
  EXPECT_TRUE(p.done);

  auto two = t.open(nonce_of(2), "a", kT0);
  t.append(two, serve::encode_serve_frame(serve::DoneChunk{}), kT0);
  t.finish_if_open(two, err, kT0);
  EXPECT_EQ(polled(t.poll(nonce_of(2), "a", 0, kT0)).texts, (std::vector<std::string>{"<done>"}));

  // A handle whose stream was replaced by a new open of the same nonce
  // reaches neither the new stream nor anything else.
  auto old = t.open(nonce_of(3), "a", kT0);
  t.open(nonce_of(3), "b", kT0);
  t.append(old, text_frame("late"), kT0);
  t.finish_if_open(old, err, kT0);
  EXPECT_TRUE(polled(t.poll(nonce_of(3), "b", 0, kT0)).texts.empty());
}

// Hands over the end of a stream: a Done frame and the poll that collects it.
void deliver(StreamTable& t, std::uint32_t i, const std::string& owner, std::uint64_t now) {
  t.append(nonce_of(i), serve::encode_serve_frame(serve::DoneChunk{}), now);
  EXPECT_TRUE(polled(t.poll(nonce_of(i), owner, 0, now)).done);
}

TEST(StreamTable, OwnerCapForgetsDeliveredStreamsAndRefusesRatherThanLoseAnAnswer) {
  StreamTable t;
  t.open(nonce_of(10'000), "b", kT0);
  for (std::uint32_t i = 0; i < kMaxStreamsPerOwner; ++i) ASSERT_TRUE(t.open(nonce_of(i), "a", kT0 + 1 + i));
  // a holds 128 answers nobody has collected yet: the 129th is refused and
  // every open one keeps its frames; another owner still has room.
  t.append(nonce_of(0), text_frame("kept"), kT0 + 200);
  EXPECT_EQ(t.open(nonce_of(200), "a", kT0 + 201), nullptr);
  EXPECT_FALSE(t.contains(nonce_of(200)));
  EXPECT_EQ(polled(t.poll(nonce_of(0), "a", 0, kT0 + 202)).texts, (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(t.open(nonce_of(10'001), "b", kT0 + 203));

  // A Done frame appended but not yet collected still counts as open.
  t.append(nonce_of(5), serve::encode_serve_frame(serve::DoneChunk{}), kT0 + 300);
  EXPECT_EQ(t.open(nonce_of(200), "a", kT0 + 301), nullptr);

  // Once delivered, the least recently touched delivered stream makes room.
  deliver(t, 7, "a", kT0 + 400);
  deliver(t, 3, "a", kT0 + 401);
  EXPECT_TRUE(t.open(nonce_of(200), "a", kT0 + 500));
  EXPECT_FALSE(t.contains(nonce_of(7)));
  EXPECT_TRUE(t.contains(nonce_of(3)));
  EXPECT_TRUE(t.contains(nonce_of(5)));

  // Reopening a nonce the owner already holds replaces it, never refused.
  EXPECT_TRUE(t.open(nonce_of(1), "a", kT0 + 600));
}

TEST(StreamTable, TotalCapForgetsDeliveredStreamsOfAnyOwner) {
  StreamTable all;
  for (std::uint32_t i = 0; i < kMaxStreams; ++i) all.open(nonce_of(i), "o" + std::to_string(i % 100), kT0 + i);
  EXPECT_EQ(all.open(nonce_of(9999), "new", kT0 + 10'000), nullptr);
  EXPECT_EQ(all.size(), kMaxStreams);
  deliver(all, 40, "o40", kT0 + 10'001);
  deliver(all, 41, "o41", kT0 + 10'002);
  EXPECT_TRUE(all.open(nonce_of(9999), "new", kT0 + 10'003));
  EXPECT_EQ(all.size(), kMaxStreams);
  EXPECT_FALSE(all.contains(nonce_of(40)));
  EXPECT_TRUE(all.contains(nonce_of(41)));
  EXPECT_TRUE(all.contains(nonce_of(0)));
}

}  // namespace
}  // namespace agent::provider
