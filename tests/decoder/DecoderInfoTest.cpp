/*
 * Checks what TCustomDecoder reports about a loaded file. This covers stream counts, per-stream
 * info records, and the CR LF text from FileInfoText with its metadata, chapter and program
 * sections. It also covers the messages stored in LastErrMsg and logged for invalid requests.
 * Further tests cover failed opens, one-load options, the thread running OnBeforeFindStreamInfo, a
 * context attached from outside, a read timeout against a silent local server, and where the size
 * text switches units. TextLines splits the text and checks its line endings.
 */
#include "FFDecode.h"
#include "Platform/MainThread.h"
#include "decoder/DecoderTestSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

// Splits on CR LF. A trailing piece without CR LF is dropped and fails the check below.
std::vector<std::string> TextLines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = AText.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(AText.substr(start, end - start));
  EXPECT_EQ(start, AText.size()) << "every line ends with CR LF";
  return lines;
}

class DecoderInfoTest : public ::testing::Test {
protected:
  void SetUp() override { TLogCapture::Clear(); }
  TCustomDecoder Decoder;
};

} // namespace

TEST_F(DecoderInfoTest, TenSecondFileText) {
  const std::string& path = media::TenSecondsMkv();
  ASSERT_TRUE(Decoder.LoadFile(path)) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.StreamCount(), 1);
  EXPECT_EQ(Decoder.VideoStreamCount(), 1);
  EXPECT_EQ(Decoder.AudioStreamCount(), 0);
  EXPECT_EQ(Decoder.FirstVideoStreamIndex(), 0);
  EXPECT_EQ(Decoder.FirstAudioStreamIndex(), -1);
  EXPECT_GT(Decoder.FileSize(), 1024);
  // Duration in microseconds: exactly 10 seconds, while the text line below shows 10.005.
  EXPECT_EQ(Decoder.FileStreamInfo().Duration, 10000000);

  const std::vector<std::string> lines = TextLines(Decoder.FileInfoText());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "File Name: " + path);
  EXPECT_EQ(lines[1], "Format Name: matroska,webm");
  EXPECT_EQ(lines[2], "Format Long Name: Matroska / WebM");
  // "File Size: 123.45 KB"
  const std::string size = lines[3].substr(std::min<size_t>(lines[3].size(), 11));
  // The dot must sit six from the end, as in "123.45 KB": two decimals, a space and a two-letter
  // unit.
  EXPECT_TRUE(lines[3].starts_with("File Size: ") && size.size() > 6 &&
              size[size.size() - 6] == '.' && (size.ends_with(" KB") || size.ends_with(" MB")))
      << lines[3];
  std::string duration;
  std::string stream;
  for (const std::string& l : lines) {
    if (l.starts_with("Duration: "))
      duration = l;
    if (l.starts_with("  Stream #0"))
      stream = l;
  }
  EXPECT_TRUE(duration.starts_with("Duration: 00:00:10.005, start: 0.000000, bitrate: "))
      << duration;
  EXPECT_TRUE(duration.ends_with(" kb/s")) << duration;
  EXPECT_TRUE(stream.starts_with("  Stream #0, 1/1000: Video: mpeg4")) << stream;
  EXPECT_NE(stream.find("320x240"), std::string::npos) << stream;
  EXPECT_NE(stream.find(", 25 fps, 25 tbr, 1k tbn, start: 0.000000"), std::string::npos) << stream;

  const TVideoStreamInfo v = Decoder.FirstVideoStreamInfo();
  EXPECT_EQ(v.CodecName, "mpeg4(MPEG-4 part 2)");
  EXPECT_EQ(v.Width, 320);
  EXPECT_EQ(v.Height, 240);
  EXPECT_EQ(v.FrameRate.num, 25);
  EXPECT_EQ(v.FrameRate.den, 1);
  EXPECT_EQ(v.PixFmt, AV_PIX_FMT_YUV420P);
  // With long names off, the codec name loses its parenthesised long form.
  Decoder.SetGetLongCodecName(false);
  EXPECT_EQ(Decoder.GetVideoStreamInfos(0).CodecName, "mpeg4");

  // After closing, counts and size read -1, the text is empty, and the not-loaded message is
  // stored and logged as a warning.
  Decoder.CloseFile();
  EXPECT_EQ(Decoder.StreamCount(), -1);
  EXPECT_EQ(Decoder.FileSize(), -1);
  EXPECT_EQ(Decoder.FileInfoText(), "");
  EXPECT_EQ(Decoder.LastErrMsg(), "file not loaded.");
  EXPECT_TRUE(TLogCapture::Contains(llWarning, "file not loaded."));
}

TEST_F(DecoderInfoTest, MetadataContinuationLinesAndChapters) {
  ASSERT_TRUE(Decoder.LoadFile(media::AudioVideoMkv())) << Decoder.LastErrMsg();
  const std::string text = Decoder.FileInfoText();
  const std::string blanks18(18, ' ');
  // A value with a line break continues on the next line after 18 blanks, the width of "  title
  // ", so the colons line up.
  EXPECT_NE(text.find("\r\nMetadata:\r\n  title           : a \r\n" + blanks18 + ": b\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  COMMENT         : plain\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nChapter #0: start 0.000000, end 1.000000\r\n  Metadata:\r\n"
                      "    title           : First\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\nChapter #1: start 1.000000, end 2.000000\r\n"), std::string::npos);
  EXPECT_NE(text.find("  Stream #1(ger), 1/1000: Audio: aac"), std::string::npos) << text;
  // The language shows in the stream line as "(ger)" rather than as a metadata entry.
  EXPECT_EQ(text.find("    language"), std::string::npos) << "the language tag is not listed";

  const TFileStreamInfo info = Decoder.FileStreamInfo();
  // Title keeps the CR LF of the multi-line tag; Year stays 0 with no year tag.
  EXPECT_EQ(info.Title, "a\r\nb");
  EXPECT_EQ(info.Comment, "plain");
  EXPECT_EQ(info.Year, 0);
  const TAudioStreamInfo a = Decoder.FirstAudioStreamInfo();
  EXPECT_EQ(a.Language, "ger");
  EXPECT_EQ(a.SampleRate, 48000);
  EXPECT_EQ(a.Channels, 1);
  EXPECT_EQ(a.CodecName, "aac(AAC (Advanced Audio Coding))");
}

TEST_F(DecoderInfoTest, ProgramsListTheirStreams) {
  ASSERT_TRUE(Decoder.LoadFile(media::ProgramsTs())) << Decoder.LastErrMsg();
  ASSERT_EQ(Decoder.ProgramCount(), 1);
  const AVProgram program = Decoder.GetProgrames(0);
  EXPECT_EQ(program.id, 1);
  EXPECT_EQ(program.nb_stream_indexes, 2u);

  const std::vector<std::string> lines = TextLines(Decoder.FileInfoText());
  size_t at = 0;
  // The program header carries a trailing space after the id.
  while (at < lines.size() && lines[at] != "Program 1 ")
    ++at;
  ASSERT_LT(at + 5, lines.size()) << "no program line";
  EXPECT_EQ(lines[at + 1], "  Metadata:");
  EXPECT_EQ(lines[at + 2], "    service_name    : Test Service");
  size_t stream = at + 1;
  while (stream < lines.size() && !lines[stream].starts_with("  Stream #"))
    ++stream;
  // Both streams belong to the program, so they are listed under it as the last two lines.
  ASSERT_EQ(stream + 2, lines.size()) << "both streams listed under the program, last";
  EXPECT_TRUE(lines[stream].starts_with("  Stream #0[0x100], 1/90000: Video: mpeg2video"))
      << lines[stream];
  EXPECT_NE(lines[stream].find(", 25 fps, 25 tbr, 90k tbn"), std::string::npos) << lines[stream];
  // Tagged only with its language: no metadata block follows.
  EXPECT_TRUE(lines[stream + 1].starts_with("  Stream #1[0x101](eng), 1/90000: Audio: mp2"))
      << lines[stream + 1];
  for (const std::string& l : lines)
    EXPECT_NE(l, "No Program");
}

TEST_F(DecoderInfoTest, InvalidRequestsLogAndReturnDefaults) {
  ASSERT_TRUE(Decoder.LoadFile(media::AudioVideoMkv())) << Decoder.LastErrMsg();
  ASSERT_EQ(Decoder.StreamCount(), 2);
  // Each case pairs a call with the message it must both store and log as an error. Clearing the
  // log per case makes Contains see only that call.
  const struct {
    std::function<void()> Call;
    const char* Message;
  } cases[] = {
      {[&] { Decoder.GetAudioStreamInfos(5); }, "stream index #5 is invalid."},
      {[&] { Decoder.GetAudioStreamInfos(0); }, "stream #0 is not audio stream."},
      {[&] { Decoder.GetSubtitleStreamInfos(-1); }, "no subtitle stream."},
      {[&] { Decoder.GetSubtitleStreamInfos(1); }, "stream #1 is not subtitle stream."},
      {[&] { EXPECT_FALSE(Decoder.IsVideoStream(7)); }, "stream index #7 is invalid."},
      {[&] { Decoder.GetProgrames(0); }, "no program found."},
  };
  for (const auto& c : cases) {
    TLogCapture::Clear();
    c.Call();
    EXPECT_EQ(Decoder.LastErrMsg(), c.Message);
    EXPECT_TRUE(TLogCapture::Contains(llError, c.Message)) << c.Message;
  }

  // Info for the wrong stream kind comes back as defaults: rationals 0/1, ratios -1 and width -1.
  const TVideoStreamInfo v = Decoder.GetVideoStreamInfos(1);
  EXPECT_EQ(Decoder.LastErrMsg(), "stream #1 is not video stream.");
  EXPECT_EQ(v.SAR.num, 0);
  EXPECT_EQ(v.SAR.den, 1);
  EXPECT_EQ(v.FrameRate.num, 0);
  EXPECT_EQ(v.FrameRate.den, 1);
  EXPECT_EQ(v.SampleAspectRatio, -1.0f);
  EXPECT_EQ(v.DisplayAspectRatio, -1.0f);
  EXPECT_EQ(v.Width, -1);
  // With no programs, GetProgrames returns a record with id -1.
  const AVProgram none = Decoder.GetProgrames(0);
  EXPECT_EQ(none.id, -1);
  EXPECT_EQ(none.discard, AVDISCARD_NONE);
  EXPECT_TRUE(Decoder.IsAudioStream(1));
  EXPECT_FALSE(Decoder.IsAudioStream(0));
}

TEST_F(DecoderInfoTest, OpeningFailuresLeaveTheDecoderClosed) {
  // An unknown forced format fails, is logged as an error, and leaves no context open.
  EXPECT_FALSE(Decoder.LoadFile(media::TenSecondsMkv(), "nosuchformat"));
  EXPECT_EQ(Decoder.LastErrMsg(), "Unknown input format: nosuchformat");
  EXPECT_TRUE(TLogCapture::Contains(llError, "Unknown input format: nosuchformat"));
  EXPECT_EQ(Decoder.FileHandle(), nullptr);
  EXPECT_EQ(Decoder.StreamCount(), -1);

  const std::string missing = TestMediaDir() + "/missing.mkv";
  TLogCapture::Clear();
  EXPECT_FALSE(Decoder.LoadFile(missing));
  // A missing file stores the path plus the library's error text, but logs nothing naming the
  // path.
  EXPECT_EQ(Decoder.LastErrMsg(), missing + ": " + GetErrorText(AVERROR(ENOENT)));
  EXPECT_EQ(TLogCapture::Count(missing), 0) << "open failures are stored, not logged";

  // A file opened as a format it is not.
  EXPECT_FALSE(Decoder.LoadFile(media::TenSecondsMkv(), "mpegts"));
  EXPECT_EQ(Decoder.FileHandle(), nullptr);
  // A failed forced open does not stop a later load with the right demuxer, and the forced name is
  // kept.
  EXPECT_TRUE(Decoder.LoadFile(media::TenSecondsMkv(), "matroska"));
  EXPECT_EQ(Decoder.ForceFormat(), "matroska");
}

TEST_F(DecoderInfoTest, OptionsApplyToTheNextLoadOnly) {
  // An option of the image sequence demuxer: known to the libraries, not taken by Matroska.
  EXPECT_TRUE(Decoder.opt_default("pattern_type", "glob"));
  EXPECT_FALSE(Decoder.opt_default("nosuchoption", "1"));
  ASSERT_TRUE(Decoder.LoadFile(media::TenSecondsMkv())) << Decoder.LastErrMsg();
  // Matroska does not consume the option, so the load reports it as not found at error level.
  EXPECT_TRUE(TLogCapture::Contains(llError, "Option pattern_type not found, ignored."));

  TLogCapture::Clear();
  // Options last for one load only, so the next load reports nothing left over.
  ASSERT_TRUE(Decoder.LoadFile(media::TenSecondsMkv()));
  EXPECT_EQ(TLogCapture::Count("not found, ignored."), 0) << "options were reset";

  // An empty string parses fine. The second fails overall: its text is logged at info, two invalid
  // tokens are reported, and the unknown option is named with its value.
  EXPECT_TRUE(Decoder.DefaultOptions(""));
  EXPECT_FALSE(Decoder.DefaultOptions("-pattern_type glob stray -nosuchopt 1 -"));
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "ParseOptions: -pattern_type glob stray"));
  EXPECT_EQ(TLogCapture::Count("Invalid option found while parsing options, ignore"), 2);
  EXPECT_TRUE(TLogCapture::Contains(llError, "Invalid option -nosuchopt 1 for VAVavuvur, ignore"));
}

TEST_F(DecoderInfoTest, EventBeforeProbingRunsInTheThreadAsked) {
  ASSERT_TRUE(IsMainThread());
  struct TCall {
    AVFormatContext* Context;
    bool InMainThread;
  };
  std::vector<TCall> calls;
  // Records the context passed and whether the call ran on the main thread.
  Decoder.OnBeforeFindStreamInfo = [&](TObject* ASender, AVFormatContext* AContext) {
    EXPECT_EQ(ASender, &Decoder);
    calls.push_back({AContext, IsMainThread()});
  };
  // LoadFile in a worker; the main thread serves its queue meanwhile.
  for (bool mainThread : {true, false}) {
    // When the event is sent to the main thread, the worker's load relies on this loop serving the
    // queue through CheckSynchronize.
    Decoder.SetTriggerEventInMainThread(mainThread);
    std::atomic<bool> done{false};
    bool loaded = false;
    std::thread worker([&] {
      loaded = Decoder.LoadFile(media::TenSecondsMkv());
      done = true;
    });
    while (!done)
      CheckSynchronize(10);
    worker.join();
    ASSERT_TRUE(loaded);
    // Calls accumulate across both passes: one after the first, two after the second.
    ASSERT_EQ(calls.size(), mainThread ? 1u : 2u);
    // The context passed before probing is the one the decoder keeps as its handle.
    EXPECT_EQ(calls.back().Context, Decoder.FileHandle());
    EXPECT_EQ(calls.back().InMainThread, mainThread);
  }
}

TEST_F(DecoderInfoTest, AttachedContextStaysOpenAndRefusesFrameAccess) {
  AVFormatContext* ic = nullptr;
  ASSERT_EQ(avformat_open_input(&ic, media::AudioVideoMkv().c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
  {
    TVAVavuvur decoder;
    // The decoder takes a context opened and probed by the test. It reads stream information from
    // it, but frame access throws.
    decoder.SetFileHandle(ic);
    EXPECT_EQ(decoder.StreamCount(), 2);
    EXPECT_EQ(decoder.FirstAudioStreamIndex(), 1);
    EXPECT_NE(decoder.FileInfoText().find("Stream #1"), std::string::npos);
    EXPECT_GE(decoder.Position(), 0);
    // Decode, Seek and DecodeAudio must each throw the read-only message; reaching ADD_FAILURE
    // means one returned instead.
    for (const auto& call : std::vector<std::function<void()>>{[&] { decoder.Decode(-1); },
                                                               [&] { decoder.Seek(0, 0); },
                                                               [&] { decoder.DecodeAudio(-1); }}) {
      try {
        call();
        ADD_FAILURE() << "frame access on an attached context";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "file cannot be seeked, handle is readonly.");
      }
    }
    EXPECT_EQ(decoder.LastErrMsg(), "file cannot be seeked, handle is readonly.");
  }
  // Still open and usable after the decoder is gone.
  AVPacket* pkt = av_packet_alloc();
  // Destroying the decoder left the context open, so the test can still read and must close it
  // itself.
  EXPECT_GE(av_read_frame(ic, pkt), 0);
  av_packet_free(&pkt);
  avformat_close_input(&ic);
}

TEST_F(DecoderInfoTest, BlockedReadIsBrokenOffAfterTheTimeout) {
  // A local server that accepts and never sends anything.
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  // Loopback with port 0 lets bind pick a free port, which getsockname reads back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // With a 200 timeout the load fails instead of waiting on a peer that sends nothing. The message
  // starts with the URL and the timeout is logged at info.
  Decoder.SetReadTimeout(200);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  EXPECT_FALSE(Decoder.LoadFile(url, "mpegts"));
  EXPECT_TRUE(Decoder.LastErrMsg().starts_with(url + ": ")) << Decoder.LastErrMsg();
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "connecting/reading timeout"));
  close(server);
}

TEST_F(DecoderInfoTest, SizeTextBoundaries) {
  const struct {
    size_t Bytes;
    const char* Text;
  } cases[] = {{1024, "File Size: 1024 Byte"},
               {1025, "File Size: 1.00 KB"},
               {1048576, "File Size: 1024.00 KB"},
               {1048577 + 10485, "File Size: 1.01 MB"}};
  const std::string path = TestMediaDir() + "/raw.pcm";
  for (const auto& c : cases) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(c.Bytes, '\0');
    }
    // Loaded as raw s16le, so FileSize equals the bytes just written.
    ASSERT_TRUE(Decoder.LoadFile(path, "s16le")) << Decoder.LastErrMsg();
    EXPECT_EQ(Decoder.FileSize(), static_cast<int64_t>(c.Bytes));
    EXPECT_EQ(TextLines(Decoder.FileInfoText()).at(3), c.Text);
  }
}
