// Converts one file through the encoder component, the way a program of your own would:
//   convert_one INPUT OUTPUT ["OUTPUT OPTIONS"]
//   convert_one holiday.mov holiday.mkv "-c:v mpeg4 -q:v 3 -c:a aac"
// The options are those of the ffmpeg program for an output file; an existing OUTPUT is written
// over unless they say -n. Exit status 0 when the task finished (a line says so when it met errors
// on the way), 1 when it failed.
#include <FFEncode.h>
#include <FFLog.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: convert_one INPUT OUTPUT [\"OUTPUT OPTIONS\"]\n");
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];
  const std::string options = argc > 3 ? argv[3] : "";

  // The process's logger, made before anything logs: the libraries' errors and warnings, shown
  // in the thread that logs them.
  TZERararu logger;
  logger.SetActive(true);
  logger.SetLogLevel(llWarning);
  logger.SetSynchronous(true);
  logger.SetTriggerEventInMainThread(false);
  logger.SetOnLog([](TObject*, int, TLogLevel, const std::string& ALine) {
    std::fprintf(stderr, "%s\n", ALine.c_str());
  });

  TZIRuvavuv encoder;
  // The FFmpeg libraries of the system (libavcodec.so.59 and the others), loaded now.
  if (!encoder.LoadAVLib("")) {
    std::fprintf(stderr, "convert_one: %s\n", encoder.LastErrMsg().c_str());
    return 1;
  }
  // The batch runs in this thread (Start(0) below), so its events may come straight from it
  // instead of through the main thread's queue.
  encoder.SetTriggerEventInMainThread(false);

  // The task's record as it ended; the task itself is still there while the handler runs.
  int task = -1;
  bool ended = false;
  TTerminateInfo outcome;
  std::string failure;
  encoder.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex != task)
      return; // -1: the end of the whole batch
    ended = true;
    outcome = AInfo;
    failure = AInfo.ExceptionMsg;
    if (failure.empty())
      if (TFFmpeg* ffmpeg = encoder.FFmpegs(task))
        failure = ffmpeg->LastErrMsg();
  };

  // The input is opened and the output checked now: a missing file or a wrong option is refused
  // here, with the reason.
  task = encoder.AddTask(input);
  if (task < 0 || encoder.SetOutput(task, output, options) < 0) {
    std::fprintf(stderr, "convert_one: %s\n", encoder.LastErrMsg().c_str());
    return 1;
  }
  encoder.Start(0); // converts in this thread and returns after the batch's last event

  if (!ended || !outcome.Finished) {
    std::fprintf(stderr, "convert_one: %s failed: %s\n", input.c_str(),
                 failure.empty() ? "the conversion did not finish" : OneLine(failure).c_str());
    return 1;
  }
  if (outcome.Errors.Any())
    std::printf("%s: finished with errors: %s\n", output.c_str(), outcome.Errors.Summary().c_str());
  else
    std::printf("%s: finished\n", output.c_str());
  return 0;
}
