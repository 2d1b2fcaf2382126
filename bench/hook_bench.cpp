// What the video hooks cost: one picture through an output video hook as the engine hands it over
// (a reference of the encoder's picture, the hook's bitmap, the way back when the hook keeps
// AUpdate), for the pixel formats encoders use most and one the fast paths leave to the scaler;
// and whole tasks with and without an output video hook that does nothing. CPU time is what
// counts (the tasks' figures include the encoder's threads).
#include "FFmpeg.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <benchmark/benchmark.h>

namespace {

class TBenchEngine : public TCustomFFmpeg {
public:
  using TCustomFFmpeg::post_process_video_frame;
};

// yuv420p10le stands for every format the fast paths leave to the scaler.
const AVPixelFormat Formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NV12,
                                 AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P,  AV_PIX_FMT_YUV420P10LE};

// A picture with smooth gradients in every plane (the content does not change the cost much).
AVFrame* MakePicture(AVPixelFormat AFormat, int AWidth, int AHeight) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AFormat;
  frame->width = AWidth;
  frame->height = AHeight;
  av_frame_get_buffer(frame, 0);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AFormat);
  const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
  for (int p = 0; p < 4 && frame->data[p]; ++p) {
    const int rows = p ? AV_CEIL_RSHIFT(AHeight, desc->log2_chroma_h) : AHeight;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < frame->linesize[p] / bytes; ++x) {
        const int v = (x * 7 + y * 3) & 0xff;
        if (bytes == 2)
          reinterpret_cast<uint16_t*>(frame->data[p] + y * frame->linesize[p])[x] =
              static_cast<uint16_t>(v << 2);
        else
          frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(v);
      }
  }
  return frame;
}

// Arguments: format index, picture height (1080 or 720), bits per pixel, AUpdate, fast paths on.
void BM_HookRoundTrip(benchmark::State& state) {
  const AVPixelFormat format = Formats[state.range(0)];
  const int height = static_cast<int>(state.range(1));
  const int width = height * 16 / 9;
  const bool update = state.range(3) != 0;
  const bool fast = state.range(4) != 0;
  TFormatConverter::SetFastPaths(fast);
  TBenchEngine engine;
  engine.SetVideoHookBitsPixel(static_cast<int>(state.range(2)));
  engine.OnOutputVideoHook = [update](TObject*, TBitmap*, int, int64_t, bool& AUpdate, bool&) {
    AUpdate = update;
  };
  AVFrame* original = MakePicture(format, width, height);
  int number = 0;
  for (auto _ : state) {
    // The encoder's path hands the hook a reference of its picture, never the picture itself.
    AVFrame* picture = av_frame_clone(original);
    engine.post_process_video_frame(nullptr, picture, 0, ++number);
    benchmark::DoNotOptimize(picture->data[0]);
    av_frame_free(&picture);
  }
  av_frame_free(&original);
  TFormatConverter::SetFastPaths(true);
  state.SetLabel(std::string(av_get_pix_fmt_name(format)) + (update ? "" : ", AUpdate false") +
                 (fast ? "" : ", scaler"));
}

void HookRoundTripArgs(benchmark::internal::Benchmark* b) {
  const int formats = static_cast<int>(std::size(Formats));
  for (int bits : {32, 24})
    for (int height : {1080, 720})
      for (int f = 0; f < formats; ++f)
        b->Args({f, height, bits, 1, 1});
  // Only the way to the bitmap: the hook left AUpdate false.
  for (int bits : {32, 24})
    b->Args({0, 1080, bits, 0, 1});
  // The formats with fast paths through the scaler, as before them.
  for (int bits : {32, 24})
    for (int f = 0; f < formats - 1; ++f)
      b->Args({f, 1080, bits, 1, 0});
}
BENCHMARK(BM_HookRoundTrip)->Apply(HookRoundTripArgs)->Unit(benchmark::kMillisecond);

// 100 pictures of 1080p into the null muxer, as raw video (0) or MPEG-4 (1); with (1) or without
// (0) an output video hook that does nothing and leaves AUpdate true.
void BM_Task1080p(benchmark::State& state) {
  avdevice_register_all();
  const bool mpeg4 = state.range(0) != 0;
  const bool hooked = state.range(1) != 0;
  for (auto _ : state) {
    TCustomFFmpeg task;
    task.InitOptionDefs();
    if (hooked)
      task.OnOutputVideoHook = [](TObject*, TBitmap*, int, int64_t, bool&, bool&) {};
    TOptionsContext o;
    task.init_options(o);
    task.open_input_file(o, "-f lavfi", "testsrc2=size=1920x1080:rate=25:duration=4", "");
    task.uninit_options(o);
    task.init_options(o);
    task.open_output_file(o,
                          mpeg4 ? "-f null -c:v mpeg4 -q:v 3 -pix_fmt yuv420p"
                                : "-f null -c:v rawvideo -pix_fmt yuv420p",
                          "-", "");
    task.uninit_options(o);
    task.StartConvert(false);
    if (!task.Finished())
      state.SkipWithError("the task failed");
  }
  state.SetLabel(std::string(mpeg4 ? "mpeg4" : "rawvideo") +
                 (hooked ? ", a no-op output hook" : ", no hooks"));
}
BENCHMARK(BM_Task1080p)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
