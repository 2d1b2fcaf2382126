// The engine object of one task: its lifecycle, run control and the frame of the main loop.
#include "FFmpeg.h"

#include "FFLog.h"
#include "FFmpegHW.h"
#include "Platform/MainThread.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>

namespace {

template <typename T> void RemoveFrom(std::vector<T*>& AList, T* AItem) {
  AList.erase(std::remove(AList.begin(), AList.end(), AItem), AList.end());
}

} // namespace

// Runs one conversion; frees itself when done.
class TConvertThread : public TThread {
public:
  explicit TConvertThread(TCustomFFmpeg* AOwner) : FOwner(AOwner) {}

protected:
  void Execute() override {
    FOwner->FThreadID.store(CurrentThreadID());
    try {
      FOwner->RunConversion();
    } catch (...) {
      // RunConversion handles its own failures; nothing may escape the thread.
    }
    FOwner->FStopEvent.SetEvent(); // the owner may be destroyed from here on
  }

private:
  TCustomFFmpeg* FOwner;
};

// Delivers the termination of a task that was cancelled before it ran.
class TEngineTerminateThread : public TThread {
public:
  explicit TEngineTerminateThread(TCustomFFmpeg* AOwner) : FOwner(AOwner) {}

protected:
  void Execute() override {
    try {
      FOwner->DoTerminate();
    } catch (const std::exception& e) {
      GlobalLogger()->Log(FOwner, llError, "%s", e.what());
    }
    FOwner->FTermEvent.SetEvent();
  }

private:
  TCustomFFmpeg* FOwner;
};

std::mutex& CodecListLock() {
  static std::mutex lock;
  return lock;
}

TCustomFFmpeg::TCustomFFmpeg() = default;

TCustomFFmpeg::~TCustomFFmpeg() {
  TLogTaskScope logScope(FLogTask);
  if (OnDestroy)
    OnDestroy(this);
  Stop(true);
  // A cancelled task may still be delivering its termination.
  while (FTermEvent.WaitFor(20) == wrTimeout)
    if (IsMainThread()) {
      CheckSynchronize();
      ProcessMessages();
    }
  try {
    Cleanup();
  } catch (const std::exception& e) {
    GlobalLogger()->Log(this, llError, "%s", e.what());
  }
}

TTaskErrors TCustomFFmpeg::Errors() const {
  TTaskErrors errors = LoggedTaskErrors(FLogTask);
  errors.DecodeErrors = Fdecode_error_stat[1];
  errors.InputEndedEarly = FInputEndedEarly.load();
  return errors;
}

std::string TCustomFFmpeg::FatalMessage() const {
  std::lock_guard lock(FFatalLock);
  return FFatalMessage;
}

void TCustomFFmpeg::StartConvert(bool AUseThread, TThreadPriority APriority) {
  if (FConverting.load() || FTerminated.load())
    return;
  if (nb_output_files() == 0) {
    Cleanup();
    const std::string message = "At least one output file must be specified";
    GlobalLogger()->Log(this, llQuiet, message);
    {
      std::lock_guard lock(FFatalLock);
      FFatalMessage = message;
    }
    FFatalException = true;
    DoTerminate();
    return;
  }

  FConverting = true;
  FBroken = false;
  FFinished = false;
  FTerminated = false;
  FSuspended = 0;
  FStep = 0;
  FPauseTime = 0;
  FTotalPauseTime = 0;
  // Reset before the thread exists, so a Stop(true) right after this call waits for it.
  FStopEvent.ResetEvent();
  // A Stop that came just before this start is given again by whoever waits for the task.
  NotifyWaiters();

  if (AUseThread) {
    auto* thread = new TConvertThread(this);
    thread->SetFreeOnTerminate(true);
    thread->SetPriority(APriority);
    try {
      thread->Start();
    } catch (const std::exception& e) {
      // No thread will run the conversion: the task ends here, failed, and a Stop(true) does not
      // wait for it.
      delete thread;
      const std::string message = Format("Cannot create the conversion thread: %s", e.what());
      GlobalLogger()->Log(this, llError, message);
      {
        std::lock_guard lock(FFatalLock);
        FFatalMessage = message;
      }
      FFatalException = true;
      try {
        Cleanup();
      } catch (const std::exception& e2) {
        GlobalLogger()->Log(this, llError, "%s", e2.what());
      }
      DoTerminate();
      FStopEvent.SetEvent();
      return;
    }
    while (FThreadID.load() == 0 && !FStopEvent.IsSet())
      std::this_thread::yield();
  } else {
    FThreadID = CurrentThreadID();
    try {
      RunConversion();
    } catch (...) {
    }
    FStopEvent.SetEvent();
  }
}

void TCustomFFmpeg::RunConversion() {
  // What this thread and the libraries log in it belongs to the task.
  TLogTaskScope logScope(FLogTask);
  // The libraries read the numbers in filter and option texts with this thread's locale.
  const TCNumericScope numeric_c;
  // Every step runs even when an earlier one failed; the first failure is the task's message.
  auto guarded = [this](auto&& AStep) {
    try {
      AStep();
    } catch (const std::exception& e) {
      GlobalLogger()->Log(this, llQuiet, "%s", e.what());
      {
        std::lock_guard lock(FFatalLock);
        FFatalMessage = e.what();
      }
      FFatalException = true;
    }
  };
  guarded([this] {
    FFinished = false;
    if (!InitTranscode())
      throw Exception(FLastErrMsg);
    Transcode();
  });
  guarded([this] { DrainCodecLists(); });
  guarded([this] { Cleanup(); });
  guarded([this] { DoTerminate(); });
  // Hands the libraries' log an empty piece from this thread, which is about to end. Empty, not
  // null: a log callback other than ours would print whatever "%s" gives it.
  av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

void TCustomFFmpeg::DoTerminate() {
  FConverting = false;
  FTerminated = true;
  if (OnTerminate)
    OnTerminate(this);
}

void TCustomFFmpeg::Stop(bool AWaitForStop) {
  if (FSuspended.load() == 1)
    FSuspended = 0;
  if (FStep.load() == 1)
    FStep = 0;
  FBroken = true;
  FSuspender.SetEvent();
  if (!AWaitForStop || (FSuspended.load() < 0 && FStep.load() < 0))
    return;
  // The conversion thread cannot wait for itself (a handler that stops its own task).
  if (FConverting.load() && FThreadID.load() == CurrentThreadID())
    return;
  FSuspended = 0;
  FStep = 0;
  while (FStopEvent.WaitFor(20) == wrTimeout) {
    if (IsMainThread()) {
      CheckSynchronize();
      ProcessMessages();
    }
  }
}

void TCustomFFmpeg::Cancel(bool AWaitForStop) {
  if (FConverting.load()) {
    Stop(AWaitForStop);
    return;
  }
  if (FTerminated.load() || !FTermEvent.IsSet())
    return;
  FTermEvent.ResetEvent();
  auto* thread = new TEngineTerminateThread(this);
  thread->SetFreeOnTerminate(true);
  try {
    thread->Start();
  } catch (const std::exception&) {
    // Without a thread of its own the termination is delivered here.
    delete thread;
    try {
      DoTerminate();
    } catch (const std::exception& e) {
      GlobalLogger()->Log(this, llError, "%s", e.what());
    }
    FTermEvent.SetEvent();
    return;
  }
  if (!AWaitForStop)
    return;
  while (FTermEvent.WaitFor(20) == wrTimeout) {
    if (IsMainThread()) {
      CheckSynchronize();
      ProcessMessages();
    }
  }
}

void TCustomFFmpeg::Pause() {
  if (FSuspended.load() != 0 || FStep.load() != 0)
    return;
  FSuspended = 1;
  FPauseTime = av_gettime_relative();
  FSuspender.ResetEvent();
}

void TCustomFFmpeg::Resume() {
  if (FSuspended.load() != 1 && FStep.load() != 1)
    return;
  FSuspended = 0;
  FStep = 0;
  // Only time spent at the closed gate counts as paused.
  if (!FSuspender.IsSet())
    FTotalPauseTime += av_gettime_relative() - FPauseTime.load();
  FSuspender.SetEvent();
}

void TCustomFFmpeg::Step() {
  if (FStep.load() < 0)
    return;
  if ((FSuspended.load() == 1 || FStep.load() == 1) && !FSuspender.IsSet())
    FTotalPauseTime += av_gettime_relative() - FPauseTime.load();
  FSuspended = 0;
  FStep = 1;
  FSuspender.SetEvent();
}

bool TCustomFFmpeg::InitTranscode() {
  if (FTranscodeInitialized)
    return true;
  TLogTaskScope logScope(FLogTask);
  auto lock = LockServingMainThread(FInitLock);
  if (FTranscodeInitialized)
    return true;
  FOutputDuration = ConvertedDuration();
  FLastErrMsg.clear();
  try {
    const int ret = transcode_init();
    if (ret < 0) {
      if (FLastErrMsg.empty())
        FLastErrMsg = GetErrorText("transcode_init() error", ret) +
                      ". Please check error log message(reported by ZERararu) to find out more "
                      "detail information.";
      TranscodeCleanup();
      return false;
    }
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    TranscodeCleanup();
    return false;
  }
  FTranscodeInitialized = true;
  return true;
}

int64_t TCustomFFmpeg::ConvertedDuration() const {
  int64_t total = -1;
  for (const auto& of : Foutput_files) {
    int64_t span = FInputDuration;
    if (span >= 0 && of->start_time != AV_NOPTS_VALUE)
      span = std::max<int64_t>(0, span - of->start_time);
    if (of->recording_time != INT64_MAX)
      span = span < 0 ? of->recording_time : std::min(span, of->recording_time);
    total = std::max(total, span);
  }
  return total;
}

void TCustomFFmpeg::SetFrameRateEmulation(bool AValue) {
  if (AValue == (Frate_emu != 0))
    return;
  if (AValue) {
    // Media time that went by while pacing was off must not be waited for again.
    for (const auto& f : Finput_files) {
      int64_t dts = AV_NOPTS_VALUE;
      for (int j = 0; j < f->nb_streams && dts == AV_NOPTS_VALUE; ++j)
        dts = Finput_streams[f->ist_index + j]->dts;
      if (dts == AV_NOPTS_VALUE)
        continue;
      if (f->last_pts != AV_NOPTS_VALUE)
        dts -= f->last_pts;
      FTotalPauseTime -= dts;
      break;
    }
  } else {
    for (const auto& f : Finput_files) {
      for (int j = 0; j < f->nb_streams; ++j) {
        const int64_t dts = Finput_streams[f->ist_index + j]->dts;
        if (dts != AV_NOPTS_VALUE) {
          f->last_pts = dts;
          break;
        }
      }
    }
  }
  Frate_emu = AValue ? 1 : 0;
  for (const auto& f : Finput_files)
    f->rate_emu = Frate_emu.load();
}

void TCustomFFmpeg::Transcode() {
  const int64_t timer_start = av_gettime_relative();
  for (const auto& ist : Finput_streams)
    ist->start = av_gettime_relative();

  // A fatal error in the loop still lets the outputs be flushed and closed, so that what was
  // written plays up to the failure; the error is raised again once they are.
  std::string fatal;
  try {
    while (!FBroken.load()) {
      if (!FSuspender.IsSet()) {
        FHeldAtGate = true;
        FSuspender.WaitFor();
        FHeldAtGate = false;
      }
      const int64_t cur_time = av_gettime_relative();
      if (!need_output()) {
        GlobalLogger()->Log(this, llVerbose, "No more output streams to write to, finishing.");
        break;
      }
      const int ret = transcode_step();
      FF_ASSERT(ret != AVERROR(EAGAIN), "Assertion failure");
      if (ret < 0 && ret != AVERROR_EOF) {
        const std::string text = GetErrorText("Error while filtering", ret);
        GlobalLogger()->Log(this, llError, text);
        NoteRunError(text);
        break;
      }
      print_report(false, timer_start, cur_time);
    }
  } catch (const std::exception& e) {
    fatal = e.what();
    NoteRunError(fatal);
  }

  try {
    // Each call gives one more frame of the decoder's reserve; a decoder that fails or has
    // nothing left ends its stream's drain.
    for (const auto& ist : Finput_streams) {
      if (Finput_files[ist->file_index]->eof_reached)
        continue;
      int64_t decoded;
      do
        decoded = ist->frames_decoded;
      while (process_input_packet(ist.get(), nullptr, false) && ist->frames_decoded > decoded);
    }
  } catch (const std::exception& e) {
    NoteRunError(e.what()); // already logged; the encoders may still hold packets
  }
  try {
    flush_encoders();
  } catch (const std::exception& e) {
    NoteRunError(e.what());
  }

  // Pictures or sound that mostly failed to decode make an output that is not what was asked for.
  const uint64_t decoded = Fdecode_error_stat[0] + Fdecode_error_stat[1];
  if (Fdecode_error_stat[1] > 0 && Fdecode_error_stat[1] > decoded * double(Fmax_error_rate)) {
    const std::string text = Format("%" PRIu64 " of %" PRIu64 " frames failed to decode, more "
                                    "than max_error_rate %g allows",
                                    Fdecode_error_stat[1], decoded, double(Fmax_error_rate));
    GlobalLogger()->Log(this, llError, text);
    NoteRunError(text);
  }

  int failed = 0;
  for (int i = 0; i < nb_output_files(); ++i) {
    TOutputFile* of = Foutput_files[i].get();
    FLastWrite = av_gettime_relative();
    int64_t packets = 0;
    for (unsigned j = 0; j < of->ctx->nb_streams; ++j)
      packets += Foutput_streams[of->ost_index + j]->packets_written;
    // An output without a single packet is of no use to anyone: the task did not do its work.
    if (!of->header_written || packets == 0) {
      const std::string text =
          Format("Nothing was written into output file %d (%s), because at least one of its "
                 "streams received no packets.",
                 i, of->ctx->url);
      GlobalLogger()->Log(this, llError, text);
      NoteRunError(text);
      if (!of->header_written)
        continue;
    }
    const int ret = av_write_trailer(of->ctx);
    if (ret < 0) {
      const std::string text = ErrorText(Format("Error writing trailer of %s", of->ctx->url), ret);
      GlobalLogger()->Log(this, llError, text);
      NoteRunError(text);
      ++failed;
      if (Fexit_on_error && fatal.empty())
        RaiseFatal(text);
    }
  }

  print_report(true, timer_start, av_gettime_relative());

  {
    std::lock_guard lock(CodecListLock());
    for (const auto& ost : Foutput_streams) {
      if (!ost->encoding_needed)
        continue;
      av_freep(&ost->enc_ctx->stats_in);
      RemoveFrom(FEncoderList, ost.get());
    }
    for (const auto& ist : Finput_streams) {
      if (!ist->decoding_needed)
        continue;
      avcodec_close(ist->dec_ctx);
      if (ist->hwaccel_uninit)
        ist->hwaccel_uninit(ist->dec_ctx);
      RemoveFrom(FDecoderList, ist.get());
    }
  }
  hw_device_free_all(Fhw_devices);

  // A run that failed part-way (rather than reaching the end) leaves a playable but incomplete
  // output and is not finished.
  if (!FRunError.empty())
    FLastErrMsg = FRunError;
  FFinished = !FBroken.load() && failed == 0 && FRunError.empty();
  TranscodeCleanup();
  // The first error is the task's message (the fatal one when nothing went wrong before it).
  if (!fatal.empty())
    throw FFmpegException(FRunError);
  // The first error is the task's message: an error before the trailers is why a trailer could
  // not be written, and a trailer's own error (a full disk) names its cause.
  if (failed)
    throw FFmpegException(FRunError.empty()
                              ? std::string("At least one output file failed to be written trailer")
                              : FRunError);
}

void TCustomFFmpeg::NoteRunError(const std::string& AText) {
  if (FRunError.empty())
    FRunError = AText;
}

void TCustomFFmpeg::DrainCodecLists() {
  std::lock_guard lock(CodecListLock());
  for (TOutputStream* ost : FEncoderList)
    if (ost->encoding_needed && ost->enc_ctx)
      av_freep(&ost->enc_ctx->stats_in);
  for (TInputStream* ist : FDecoderList) {
    if (!ist->decoding_needed || !ist->dec_ctx)
      continue;
    avcodec_close(ist->dec_ctx);
    if (ist->hwaccel_uninit)
      ist->hwaccel_uninit(ist->dec_ctx);
  }
  FEncoderList.clear();
  FDecoderList.clear();
}

void TCustomFFmpeg::TranscodeCleanup() {
  DrainCodecLists();
  for (const auto& ost : Foutput_streams) {
    if (ost->logfile) {
      if (std::fclose(ost->logfile) != 0)
        GlobalLogger()->Log(this, llError, "Error closing logfile, loss of information possible");
      ost->logfile = nullptr;
    }
    ost->forced_kf_pts.clear();
    ost->apad.clear();
    ost->disposition.clear();
    ost->encoder_opts.reset();
    ost->sws_dict.reset();
    ost->swr_opts.reset();
    ost->resample_opts.reset();
  }
  FTranscodeCleanuped = true;
}

void TCustomFFmpeg::Cleanup() {
  ReleaseInputViews();
  if (FTranscodeInitialized && !FTranscodeCleanuped)
    TranscodeCleanup();

  {
    auto lock = LockServingMainThread(FGraphLock);
    Ffiltergraphs.clear();
  }
  Fsubtitle_out.clear();
  Fsubtitle_out.shrink_to_fit();

  for (const auto& of : Foutput_files) {
    AVFormatContext* oc = of->ctx;
    if (!oc)
      continue;
    int64_t packets = 0;
    for (unsigned j = 0; j < oc->nb_streams; ++j)
      if (of->ost_index + j < Foutput_streams.size())
        packets += Foutput_streams[of->ost_index + j]->packets_written;
    if (!close_output_io(of.get(), packets == 0, FFinished.load())) {
      FFinished = false;
      NoteRunError(FLastErrMsg);
    }
  }
  remove_empty_written_files();
  Foutput_files.clear();
  FreeOutputStreams();
  Finput_files.clear();
  Finput_streams.clear();

  if (Fvstats_file) {
    if (std::fclose(Fvstats_file) != 0)
      GlobalLogger()->Log(this, llError, "Error closing vstats file, loss of information possible");
    Fvstats_file = nullptr;
  }
  Fvstats_filename.clear();
  av_buffer_unref(&Fhw_device_ctx);

  close_preview_audio(true);
  FOutputVideoHook.Previewer.reset();
  av_buffer_pool_uninit(&FInputPicturePool);
  FInputPictureBufSize = 0;
  av_buffer_pool_uninit(&FOutputPicturePool);
  FOutputPictureBufSize = 0;
}
