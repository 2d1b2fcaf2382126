// What a progress report costs the main loop: the common call inside the report interval, and a
// whole report with a handler attached.
#include "FFmpeg.h"

#include <benchmark/benchmark.h>

namespace {

class TBenchEngine : public TCustomFFmpeg {
public:
  using TCustomFFmpeg::print_report;

  TBenchEngine() {
    for (int i = 0; i < 2; ++i) {
      auto ost = std::make_unique<TOutputStream>();
      ost->index = i;
      ost->frame_number = 100;
      ost->quality = 2 * FF_QP2LAMBDA;
      ost->enc_ctx = avcodec_alloc_context3(nullptr);
      ost->enc_ctx->codec_type = i ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
      Foutput_streams.push_back(std::move(ost));
    }
    OnProgress = [](TObject*, int, int, int, float, float, int64_t, int64_t, int64_t) {};
  }
};

// Called after every loop step; nearly always inside the interval.
void BM_ReportWithinInterval(benchmark::State& state) {
  TBenchEngine engine;
  engine.print_report(false, 0, 0);
  int64_t now = 1;
  for (auto _ : state)
    engine.print_report(false, 0, now++ % 400000);
}
BENCHMARK(BM_ReportWithinInterval);

// A report that is due: measurements, both texts and the event.
void BM_ReportDue(benchmark::State& state) {
  TBenchEngine engine;
  engine.SetReportInterval(0);
  int64_t now = 1000000;
  for (auto _ : state)
    engine.print_report(false, 0, now += 1000);
}
BENCHMARK(BM_ReportDue);

} // namespace

BENCHMARK_MAIN();
