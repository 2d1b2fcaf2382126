// What logging costs the libraries and how many lines per second reach a handler.
#include "FFLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

TZERararu& Logger() {
  static TZERararu logger;
  return logger;
}

// A debug line while the level is info: the cost a library pays for a line nobody wants.
void BM_FilteredLibraryLine(benchmark::State& state) {
  Logger().SetOnLog(nullptr);
  Logger().SetLogLevel(llInfo);
  int i = 0;
  for (auto _ : state)
    av_log(nullptr, AV_LOG_DEBUG, "frame %d decoded\n", ++i);
}
BENCHMARK(BM_FilteredLibraryLine);

// An info line while nothing consumes lines: a level test and the callback lock.
void BM_UnconsumedLibraryLine(benchmark::State& state) {
  Logger().SetOnLog(nullptr);
  Logger().SetLogLevel(llInfo);
  int i = 0;
  for (auto _ : state)
    av_log(nullptr, AV_LOG_INFO, "frame %d decoded\n", ++i);
}
BENCHMARK(BM_UnconsumedLibraryLine);

// Library lines through the dispatch thread to a handler running in that thread. The producer waits
// for each batch, so no line is dropped and the figure is the dispatch rate.
void BM_DispatchToHandler(benchmark::State& state) {
  std::atomic<int64_t> delivered{0};
  Logger().SetSynchronous(false);
  Logger().SetTriggerEventInMainThread(false);
  Logger().SetLogFlags(LOG_FLAG_PRINT_LEVEL); // distinct lines anyway; no folding
  Logger().SetOnLog([&](TObject*, int, TLogLevel, const std::string& AMsg) {
    benchmark::DoNotOptimize(AMsg.data());
    delivered.fetch_add(1, std::memory_order_relaxed);
  });
  constexpr int Batch = 64;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < Batch; ++i)
      av_log(nullptr, AV_LOG_INFO, "line %lld of the benchmark\n", static_cast<long long>(sent++));
    while (delivered.load(std::memory_order_relaxed) < sent)
      std::this_thread::yield();
  }
  state.SetItemsProcessed(sent);
  Logger().SetOnLog(nullptr);
}
BENCHMARK(BM_DispatchToHandler)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
