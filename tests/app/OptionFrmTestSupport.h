// Shared pieces of the settings dialog's tests: generated sources and a conversion through the
// encoder with the records the dialog produced.
#pragma once

#include "FFDecode.h"
#include "FFEncode.h"
#include "Platform/MainThread.h"
#include "common/Eventually.h"
#include "common/MediaFixture.h"
#include "common/MediaProbe.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace optiontest {

// Writes a source into the test folder once per process; empty on failure (with the reason
// printed).
inline std::string Source(const std::string& AName, const TMediaSpec& ASpec) {
  const std::string path = TestMediaDir() + "/" + AName;
  if (std::filesystem::exists(path))
    return path;
  const std::string error = WriteMediaFile(path, ASpec);
  if (!error.empty()) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    return {};
  }
  return path;
}

// The 640x360 25 fps H.264/AAC MP4 every format must convert.
inline std::string SampleMp4(double ASeconds = 1.0) {
  TMediaSpec spec;
  spec.Format = "mp4";
  spec.VideoCodec = "libx264";
  spec.Width = 640;
  spec.Height = 360;
  spec.Duration = ASeconds;
  spec.GopSize = 25;
  spec.AudioCodec = "aac";
  spec.SampleRate = 48000;
  spec.Channels = 2;
  return Source("sample.mp4", spec);
}

// Opens a file in a fresh decoder; null when it cannot be opened.
inline std::unique_ptr<TVAVavuvur> Open(const std::string& APath) {
  auto decoder = std::make_unique<TVAVavuvur>();
  if (!decoder->LoadFile(APath))
    return nullptr;
  return decoder;
}

// Adds a task with the records, converts it and reads the output back: an empty text when the
// output decodes and holds a stream, else what went wrong.
inline std::string Convert(const TInputOptions& AInput, const TOutputOptions& AOutput) {
  TZIRuvavuv encoder;
  if (!encoder.LoadAVLib(""))
    return "libraries: " + encoder.LastErrMsg();
  TInputOptions input = AInput;
  TOutputOptions output = AOutput;
  const int index = encoder.AddTask(input.FileName, &input);
  if (index < 0)
    return "AddTask(" + input.Options + "): " + encoder.LastErrMsg();
  if (encoder.SetOutput(index, output.FileName, &output) < 0)
    return "SetOutput(" + output.Options + "): " + encoder.LastErrMsg();
  bool ended = false;
  std::string failure;
  encoder.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex < 0)
      ended = true;
    else if (AInfo.Exception)
      failure = AInfo.ExceptionMsg;
  };
  encoder.Start(1);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120) * SanitizerSlowdown();
  while (!ended && std::chrono::steady_clock::now() < deadline)
    CheckSynchronize(5);
  if (!ended) {
    encoder.Stop(true);
    return "no end of the conversion";
  }
  if (!failure.empty())
    return "conversion (" + output.Options + "): " + failure;
  const TProbedFile probed = ProbeMedia(output.FileName);
  if (!probed.Error.empty())
    return "reading " + output.FileName + ": " + probed.Error;
  if (probed.Streams.empty())
    return output.FileName + " holds no stream";
  for (const TProbedStream& stream : probed.Streams)
    if ((stream.Type == AVMEDIA_TYPE_VIDEO || stream.Type == AVMEDIA_TYPE_AUDIO) &&
        stream.Frames == 0)
      return output.FileName + ": a stream without decoded frames";
  return {};
}

} // namespace optiontest
