// SPDX-License-Identifier: MIT
// The micro-benchmarks of the dispatch and pool figures on their own, with every option
// of Google Benchmark (--benchmark_filter, --benchmark_repetitions, ...). The harness
// (korvane-seq-bench) runs the same cases and sets them beside their floors.
#include <benchmark/benchmark.h>

#include "MicroCases.h"

int main(int argc, char** argv) {
    korvane_bench::RegisterMicroCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
