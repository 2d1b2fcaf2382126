// What the video hooks cost: the round trip of one 1080p picture through a hook bitmap and back
// (the engine's own routine with a hook that draws nothing), and whole tasks with and without an
// output video hook that does nothing.
#include "FFmpeg.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/imgutils.h>
}

#include <benchmark/benchmark.h>

namespace {

class TBenchEngine : public TCustomFFmpeg {
public:
  using TCustomFFmpeg::copy_hook_picture;
  using TCustomFFmpeg::video_hook_routine;
  AVBufferPool* Pool = nullptr;
  int PoolSize = 0;
  ~TBenchEngine() override { av_buffer_pool_uninit(&Pool); }
};

AVFrame* MakePicture(AVPixelFormat AFormat, int AWidth, int AHeight) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AFormat;
  frame->width = AWidth;
  frame->height = AHeight;
  av_frame_get_buffer(frame, 0);
  for (int p = 0; p < 4 && frame->data[p]; ++p)
    for (int y = 0; y < (p ? AHeight / 2 : AHeight); ++y)
      for (int x = 0; x < frame->linesize[p]; ++x)
        frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(x * 7 + y * 3);
  return frame;
}

// Picture -> bitmap -> picture, as an output hook with AUpdate left true does it.
void BM_HookRoundTrip1080p(benchmark::State& state) {
  TBenchEngine engine;
  AVFrame* frame = MakePicture(AV_PIX_FMT_YUV420P, 1920, 1080);
  TFFVideoHookEvent hook = [](TObject*, TBitmap*, int, int64_t, bool&, bool&) {};
  TFormatConverter converter;
  converter.SetBitsPixel(static_cast<int>(state.range(0)));
  int number = 0;
  for (auto _ : state) {
    engine.copy_hook_picture(frame, engine.Pool, engine.PoolSize, "no memory");
    benchmark::DoNotOptimize(engine.video_hook_routine(hook, converter, frame, ++number, 0));
  }
  av_frame_free(&frame);
}
// 32 bits per pixel is what the application uses; 24 meets the scaler's unscaled BGR24 path.
BENCHMARK(BM_HookRoundTrip1080p)->Arg(32)->Arg(24)->Unit(benchmark::kMillisecond);

// The same in the two directions alone.
void BM_ConverterDirections1080p(benchmark::State& state) {
  AVFrame* frame = MakePicture(AV_PIX_FMT_YUV420P, 1920, 1080);
  TFormatConverter converter;
  const bool back = state.range(0) != 0;
  converter.PictureToRGB(frame->data, frame->linesize, AV_PIX_FMT_YUV420P, 1920, 1080, true);
  for (auto _ : state) {
    if (back) {
      converter.BitmapToRGB();
      converter.RGBToPicture(frame->data, frame->linesize, AV_PIX_FMT_YUV420P, 1920, 1080);
    } else {
      converter.PictureToRGB(frame->data, frame->linesize, AV_PIX_FMT_YUV420P, 1920, 1080, true);
    }
  }
  state.SetLabel(back ? "bitmap -> picture" : "picture -> bitmap");
  av_frame_free(&frame);
}
BENCHMARK(BM_ConverterDirections1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 100 pictures of 1080p, raw video to the null muxer; with (1) or without (0) a hook doing nothing.
void BM_TaskOutputHookOverhead(benchmark::State& state) {
  avdevice_register_all();
  for (auto _ : state) {
    TCustomFFmpeg task;
    task.InitOptionDefs();
    if (state.range(0))
      task.OnOutputVideoHook = [](TObject*, TBitmap*, int, int64_t, bool&, bool&) {};
    TOptionsContext o;
    task.init_options(o);
    task.open_input_file(o, "-f lavfi", "testsrc2=size=1920x1080:rate=25:duration=4", "");
    task.uninit_options(o);
    task.init_options(o);
    task.open_output_file(o, "-f null -c:v rawvideo -pix_fmt yuv420p", "-", "");
    task.uninit_options(o);
    task.StartConvert(false);
    if (!task.Finished())
      state.SkipWithError("the task failed");
  }
  state.SetLabel(state.range(0) ? "with a no-op output hook" : "without hooks");
}
BENCHMARK(BM_TaskOutputHookOverhead)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
