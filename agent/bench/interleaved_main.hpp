#pragma once
// The main of a benchmark whose ours/ref pairs must see the same machine:
// nine repetitions of each, all runs in random order, medians reported.
// Flags given on the command line come after these defaults and win.
#include <benchmark/benchmark.h>

#include <vector>

namespace bench {

inline int run_interleaved(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=9";
  static char min_time[] = "--benchmark_min_time=0.2";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args{argv[0], interleave, repetitions, min_time, aggregates};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
