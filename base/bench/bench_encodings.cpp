// Base58 against hex on the same input: hex is the cheap limit of a text
// encoding, so the ratio shows what base58's quadratic big-number loop costs
// at the sizes we use it for (peer ids, keys).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "base/base58.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace {

base::Bytes sample(std::size_t n) {
  base::Bytes b(n);
  std::uint32_t x = 0x9e3779b9u;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

void encode_base58(benchmark::State& state) {
  const auto input = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::base58_encode(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void encode_hex(benchmark::State& state) {
  const auto input = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::hex_encode(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void decode_base58(benchmark::State& state) {
  const auto text = base::base58_encode(sample(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto r = base::base58_decode(text);
    if (!r) {
      state.SkipWithError("base58_decode failed on its own encoding");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void decode_hex(benchmark::State& state) {
  const auto text = base::hex_encode(sample(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto r = base::hex_decode(text);
    if (!r) {
      state.SkipWithError("hex_decode failed on its own encoding");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 38 bytes: an Ed25519 peer id multihash; 256: a larger key or record.
BENCHMARK(encode_base58)->Name("base58_vs_hex_encode/ours")->Arg(38)->Arg(256);
BENCHMARK(encode_hex)->Name("base58_vs_hex_encode/ref")->Arg(38)->Arg(256);
BENCHMARK(decode_base58)->Name("base58_vs_hex_decode/ours")->Arg(38)->Arg(256);
BENCHMARK(decode_hex)->Name("base58_vs_hex_decode/ref")->Arg(38)->Arg(256);

}  // namespace
