// A 64 KiB streamed reply of 1,000 text frames: encoded into a stream reply
// and decoded back, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/src/serve/formats.hpp"

namespace {

using namespace agent::serve;

constexpr std::size_t kReplyBytes = 64 * 1024;
constexpr std::size_t kFrames = 1000;

// Texts sized so that header + length prefixes + frames make 64 KiB.
std::vector<std::string> texts() {
  const std::size_t payload = kReplyBytes - kStreamHeaderLen - kFrames * 5;
  std::vector<std::string> t;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::size_t n = payload / kFrames + (i < payload % kFrames ? 1 : 0);
    t.emplace_back(n, static_cast<char>('a' + i % 26));
  }
  return t;
}

void BM_ServeStream_Ours(benchmark::State& state) {
  const auto t = texts();
  for (auto _ : state) {
    std::vector<base::Bytes> frames;
    frames.reserve(t.size());
    for (const auto& s : t) frames.push_back(encode_serve_frame(TextChunk{s}));
    const base::Bytes reply = encode_stream_frame(StreamChunks{1000, true, concat_serve_frames(frames)});
    auto decoded = decode_stream_frame(reply);
    auto chunks = decode_serve_response(std::get<StreamChunks>(*decoded).body);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReplyBytes);
}
BENCHMARK(BM_ServeStream_Ours)->Name("serve_stream/ours");

void BM_ServeStream_Ref(benchmark::State& state) {
  std::vector<std::uint8_t> src(kReplyBytes, 'x'), dst(kReplyBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kReplyBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReplyBytes);
}
BENCHMARK(BM_ServeStream_Ref)->Name("serve_stream/ref");

}  // namespace
