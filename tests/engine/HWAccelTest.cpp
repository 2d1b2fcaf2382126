/*
 * Tests how the engine sets up hardware-accelerated decoding, picks pixel formats, retrieves
 * frames, allocates buffers and keeps a list of devices, by calling its hooks directly instead of
 * running a conversion. The fixture turns input stream 0 of a lavfi test source into an unopened
 * h264 decoder context that is wired to the engine's get_format and get_buffer callbacks and to
 * the engine's device fields. Each test then calls a set-up function or callback and checks the
 * stream's fields and the logged lines found with Find. Tests skip themselves when the local h264
 * decoder has no matching hardware configuration, or when a real device opens.
 */
#include "EngineTestSupport.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// Decoding set-up as the engine does it for a stream, without opening the decoder.
class HWAccelTest : public EngineTest {
protected:
  // Builds input 0, then swaps its decoder context for a fresh h264 one that is allocated but
  // never opened, which is enough for format negotiation. The device pointers point at the
  // engine's own fields, so set-up results land where the tests read them.
  TInputStream* H264Stream() {
    AddInput("testsrc=size=64x48:rate=25:duration=1");
    TInputStream* ist = Ist(0);
    // The old context is freed first; assigning the new one over it would lose the old allocation.
    avcodec_free_context(&ist->dec_ctx);
    ist->avdec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ist->dec_ctx = avcodec_alloc_context3(ist->avdec);
    // The callbacks receive only the codec context, and opaque is the only link set here from it
    // back to ist, whose fields the tests inspect after each call.
    ist->dec_ctx->opaque = ist;
    ist->dec_ctx->get_format = TTestEngine::get_format;
    ist->dec_ctx->get_buffer2 = TTestEngine::get_buffer;
    ist->hw_device_ctx = &Engine->Fhw_device_ctx;
    ist->qsv_device = &Engine->Fqsv_device;
    return ist;
  }

  // Walks the decoder's configurations from index 0 until avcodec_get_hw_config returns null. A
  // decoder with no configurations gives false at i = 0. Only a configuration that matches the
  // format and allows a device context counts.
  static bool HasDeviceConfig(const AVCodec* ACodec, AVPixelFormat AFormat) {
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(ACodec, i);
      if (!config)
        return false;
      if (config->pix_fmt == AFormat && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
        return true;
    }
  }
};

// Counter for CountingGetBuffer; each case resets it. The function delegates to the default
// allocator so the frame still gets real buffers.
int GTestBufferCalls = 0;
int CountingGetBuffer(AVCodecContext* s, AVFrame* frame, int flags) {
  ++GTestBufferCalls;
  return avcodec_default_get_buffer2(s, frame, flags);
}

} // namespace

TEST_F(HWAccelTest, AutoAccelerationFallsBackToSoftware) {
  TInputStream* ist = H264Stream();
  // Index 0 missing means the list is empty, so auto acceleration would have nothing to try.
  if (!avcodec_get_hw_config(ist->avdec, 0))
    GTEST_SKIP() << "this h264 decoder has no hardware configurations";
  ist->hwaccel_id = HWACCEL_AUTO;

  EXPECT_EQ(Engine->hw_device_setup_for_decode(ist), 0);
  // The set-up returns 0 in both outcomes; only hwaccel_id shows whether a device was found, and
  // on machines where one opens this test does not apply.
  if (ist->hwaccel_id != HWACCEL_NONE)
    GTEST_SKIP() << "a hardware device could be opened here";
  EXPECT_NE(Find("Auto hwaccel disabled: no device found."), nullptr);
  EXPECT_EQ(ist->dec_ctx->hw_device_ctx, nullptr);
  EXPECT_EQ(hw_device_count(Engine->Fhw_devices), 0);
  // The decoder then negotiates software frames.
  const AVPixelFormat offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  // With acceleration now off, the VA-API entry is passed over for the software format.
  EXPECT_EQ(TTestEngine::get_format(ist->dec_ctx, offered), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(ist->hwaccel_pix_fmt, AV_PIX_FMT_NONE);
}

TEST_F(HWAccelTest, QsvFailsCleanlyWithoutItsHardware) {
  TInputStream* ist = H264Stream();
  ist->hwaccel_id = HWACCEL_QSV;
  // No device by that name: the QSV set-up opens its own later.
  ist->hwaccel_device = "qsv-card";
  // Returns 0 even though "qsv-card" names no device; the failure only shows in get_format.
  EXPECT_EQ(Engine->hw_device_setup_for_decode(ist), 0);

  const AVPixelFormat offered[] = {AV_PIX_FMT_QSV, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  // NONE tells the decoder that negotiation failed; the checks below confirm nothing was left half
  // set.
  EXPECT_EQ(TTestEngine::get_format(ist->dec_ctx, offered), AV_PIX_FMT_NONE);
  const TLogLine* fatal = Find("qsv hwaccel requested");
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->Text, "qsv hwaccel requested for input stream #0:0, but cannot be initialized.");
  EXPECT_EQ(fatal->Level, llFatal);
  EXPECT_EQ(fatal->Sender, Engine.get());
  EXPECT_NE(Find("Error creating a QSV device"), nullptr);
  EXPECT_EQ(Engine->Fhw_device_ctx, nullptr);
  EXPECT_EQ(ist->hw_frames_ctx, nullptr);
  EXPECT_EQ(ist->hwaccel_get_buffer, nullptr);
  EXPECT_EQ(ist->hwaccel_pix_fmt, AV_PIX_FMT_NONE);
}

TEST_F(HWAccelTest, FormatNegotiationFollowsTheRequestedAcceleration) {
  TInputStream* ist = H264Stream();
  if (!HasDeviceConfig(ist->avdec, AV_PIX_FMT_VAAPI))
    GTEST_SKIP() << "this h264 decoder has no VA-API configuration";
  const AVPixelFormat offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  const struct {
    THWAccelID Id;
    AVHWDeviceType Type;
    AVPixelFormat Chosen;
  } cases[] = {
      {HWACCEL_GENERIC, AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI},
      {HWACCEL_AUTO, AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI},
      // A configuration for another device type is passed over.
      {HWACCEL_GENERIC, AV_HWDEVICE_TYPE_VDPAU, AV_PIX_FMT_YUV420P},
      // Without acceleration, and with a named one for another format, software wins.
      {HWACCEL_NONE, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_YUV420P},
      {HWACCEL_QSV, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_YUV420P},
  };
  // Each row is the requested acceleration and device type, then the format expected from the same
  // offered list.
  for (const auto& c : cases) {
    SCOPED_TRACE(av_get_pix_fmt_name(c.Chosen));
    ist->hwaccel_id = c.Id;
    ist->hwaccel_device_type = c.Type;
    // Reset between rows, so a hardware choice from an earlier row cannot make a later software
    // row look accelerated.
    ist->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
    ist->hwaccel_retrieve_data = nullptr;
    EXPECT_EQ(TTestEngine::get_format(ist->dec_ctx, offered), c.Chosen);
    // A hardware choice must set both the format and the retrieval callback; a software one sets
    // neither.
    const bool hardware = c.Chosen == AV_PIX_FMT_VAAPI;
    EXPECT_EQ(ist->hwaccel_pix_fmt, hardware ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_NONE);
    EXPECT_EQ(ist->hwaccel_retrieve_data != nullptr, hardware);
  }
}

TEST_F(HWAccelTest, RetrievalKeepsTheFrameWhenItCannotCopy) {
  TInputStream* ist = H264Stream();
  if (!HasDeviceConfig(ist->avdec, AV_PIX_FMT_VAAPI))
    GTEST_SKIP() << "this h264 decoder has no VA-API configuration";
  ist->hwaccel_id = HWACCEL_GENERIC;
  ist->hwaccel_device_type = AV_HWDEVICE_TYPE_VAAPI;
  const AVPixelFormat offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE};
  // ASSERT because the rest of the test calls the callback that this step installs.
  ASSERT_EQ(TTestEngine::get_format(ist->dec_ctx, offered), AV_PIX_FMT_VAAPI);
  ASSERT_NE(ist->hwaccel_retrieve_data, nullptr);

  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 48;
  // pts 42 marks the frame, showing that a failed transfer leaves its properties untouched.
  frame->pts = 42;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  uint8_t* data = frame->data[0];

  // Already in the wanted format: nothing to do.
  ist->hwaccel_output_format = AV_PIX_FMT_YUV420P;
  // The output format already matches, so the call returns 0 without reallocating; the data
  // pointer stays the same.
  EXPECT_EQ(ist->hwaccel_retrieve_data(ist->dec_ctx, frame), 0);
  EXPECT_EQ(frame->data[0], data);

  // A frame without hardware behind it cannot be transferred; it stays as it was.
  ist->hwaccel_output_format = AV_PIX_FMT_NV12;
  // The frame has no hardware frames behind it, so the transfer to NV12 fails with a negative
  // code.
  EXPECT_LT(ist->hwaccel_retrieve_data(ist->dec_ctx, frame), 0);
  EXPECT_EQ(frame->data[0], data);
  EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(frame->pts, 42);
  const TLogLine* error = Find("Failed to transfer data to output frame: ");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Level, llError);
  av_frame_free(&frame);
}

TEST_F(HWAccelTest, BufferAllocationUsesTheAccelerationOnlyForItsFormat) {
  TInputStream* ist = H264Stream();
  ist->hwaccel_get_buffer = CountingGetBuffer;
  ist->hwaccel_pix_fmt = AV_PIX_FMT_NV12;
  // Dimensions are set before avcodec_open2 so the default allocator can size the planes.
  ist->dec_ctx->width = ist->dec_ctx->coded_width = 64;
  ist->dec_ctx->height = ist->dec_ctx->coded_height = 48;
  // The default allocation needs an open decoder.
  ASSERT_EQ(avcodec_open2(ist->dec_ctx, ist->avdec, nullptr), 0);
  const struct {
    AVPixelFormat Format;
    int Calls;
  } cases[] = {{AV_PIX_FMT_NV12, 1}, {AV_PIX_FMT_YUV420P, 0}};
  for (const auto& c : cases) {
    GTestBufferCalls = 0;
    AVFrame* frame = av_frame_alloc();
    frame->format = c.Format;
    frame->width = 64;
    frame->height = 48;
    // Kept in step with the frame's format for each case.
    ist->dec_ctx->pix_fmt = c.Format;
    EXPECT_EQ(TTestEngine::get_buffer(ist->dec_ctx, frame, 0), 0);
    EXPECT_NE(frame->data[0], nullptr);
    EXPECT_EQ(GTestBufferCalls, c.Calls) << av_get_pix_fmt_name(c.Format);
    av_frame_free(&frame);
  }
}

TEST_F(HWAccelTest, EncodersAndFiltersWithoutDevicesStayInSoftware) {
  AddInput("testsrc=size=64x48:rate=25:duration=1");
  AddOutputFile("matroska");
  TOutputStream* ost = AddOutputStream(0, "mpeg4");
  TFilterGraph* fg = SimpleGraph(Ist(0), ost);
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  ost->enc_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(Engine->hw_device_setup_for_encode(ost), 0);
  EXPECT_EQ(ost->enc_ctx->hw_device_ctx, nullptr);
  EXPECT_EQ(ost->enc_ctx->hw_frames_ctx, nullptr);
  EXPECT_EQ(Engine->hw_device_setup_for_filter(fg), 0);
  // Every filter in the configured graph is checked, not only the first one.
  for (unsigned i = 0; i < fg->graph->nb_filters; ++i)
    EXPECT_EQ(fg->graph->filters[i]->hw_device_ctx, nullptr);
}

TEST_F(HWAccelTest, DeviceSpecificationsAreChecked) {
  const struct {
    const char* Spec;
    // These cases cover a type that is not known, an @source naming a device absent from the list,
    // with or without an =name, and a well-formed spec whose device cannot be opened.
    const char* Reason; // none: the device itself cannot be created here
  } cases[] = {
      {"nonsense", "unknown device type"},
      {"vaapi@missing", "invalid source device name"},
      {"vaapi=card@missing", "invalid source device name"},
      {"vaapi:/dev/dri/no-such-node", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Spec);
    // Clears the log so Find sees only this case's message.
    TakeLines();
    std::shared_ptr<THWDevice> dev;
    EXPECT_LT(hw_device_init_from_string(Engine->Fhw_devices, c.Spec, &dev), 0);
    EXPECT_EQ(dev, nullptr);
    const std::string expected =
        c.Reason ? Format("Invalid device specification \"%s\": %s", c.Spec, c.Reason)
                 : std::string("Device creation failed: ");
    EXPECT_NE(Find(expected), nullptr) << expected;
  }
  // The failures add nothing, not even the name "card" from the third spec.
  EXPECT_EQ(hw_device_count(Engine->Fhw_devices), 0);
  EXPECT_EQ(hw_device_get_by_name(Engine->Fhw_devices, "card"), nullptr);
  EXPECT_EQ(hw_device_get_by_type(Engine->Fhw_devices, AV_HWDEVICE_TYPE_VAAPI), nullptr);
}

TEST_F(HWAccelTest, EachTaskHasItsOwnDevices) {
  // A device as -init_hw_device leaves it in a task's list (no hardware is needed to hold one).
  TTestEngine other;
  // Built by hand with no hardware; the list only holds the shared pointer.
  auto card = std::make_shared<THWDevice>();
  card->name = "card";
  card->type_ = AV_HWDEVICE_TYPE_VAAPI;
  Engine->Fhw_devices.Items.push_back(card);

  TakeLines();
  std::shared_ptr<THWDevice> dev;
  EXPECT_LT(hw_device_init_from_string(Engine->Fhw_devices, "vaapi=card", &dev), 0);
  EXPECT_NE(Find("Invalid device specification \"vaapi=card\": named device already exists"),
            nullptr);
  // The same name in another task is no collision (here it fails only for want of hardware).
  TakeLines();
  // The other task's list does not contain Engine's "card", so parsing passes and only device
  // creation fails.
  EXPECT_LT(hw_device_init_from_string(other.Fhw_devices, "vaapi=card:/dev/dri/no-such-node", &dev),
            0);
  EXPECT_EQ(Find("Invalid device specification"), nullptr);
  EXPECT_EQ(hw_device_get_by_name(other.Fhw_devices, "card"), nullptr);

  // Another task ending frees its own devices only.
  hw_device_free_all(other.Fhw_devices);
  // Freeing the other task's list leaves Engine's device in place, as the same pointer.
  EXPECT_EQ(hw_device_get_by_name(Engine->Fhw_devices, "card"), card);
  EXPECT_EQ(hw_device_get_by_type(Engine->Fhw_devices, AV_HWDEVICE_TYPE_VAAPI), card);
  EXPECT_EQ(hw_device_count(Engine->Fhw_devices), 1);
}
