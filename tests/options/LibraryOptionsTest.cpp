/*
 * Checks how option names are routed into the codec, format, scaler and resampler dictionaries of
 * TFFOptions, and how filter_codec_opts trims a shared dictionary down to what one stream's codec
 * accepts. Every TFFOptions test calls init_opts first, which seeds the scaler dictionary before
 * any opt_default call.
 */
#include "FFUtils.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

TEST(OptDefaultTest, RoutesNamesToTheLibraryThatKnowsThem) {
  TFFOptions options;
  options.init_opts();
  // The scaler dictionary already holds bicubic before any user option, so the sws_flags call
  // below has to replace it.
  EXPECT_STREQ(options.sws_dict().find("flags"), "bicubic");

  EXPECT_EQ(options.opt_default("b:v", "1000k"), 0);
  EXPECT_EQ(options.opt_default("preset", "fast"), 0) << "an encoder's private option";
  EXPECT_EQ(options.opt_default("probesize", "5000000"), 0);
  EXPECT_EQ(options.opt_default("sws_flags", "bilinear"), 0);
  EXPECT_EQ(options.opt_default("dither_scale", "2"), 0) << "a resampler option";
  EXPECT_STREQ(options.codec_opts().find("b:v"), "1000k");
  EXPECT_STREQ(options.codec_opts().find("preset"), "fast");
  EXPECT_STREQ(options.format_opts().find("probesize"), "5000000");
  EXPECT_STREQ(options.swr_opts().find("dither_scale"), "2");

  // Repeated flags values that start with + are joined rather than replaced, so the two calls
  // leave +global_header+bitexact.
  EXPECT_EQ(options.opt_default("flags", "+global_header"), 0);
  EXPECT_EQ(options.opt_default("flags", "+bitexact"), 0);
  EXPECT_STREQ(options.codec_opts().find("flags"), "+global_header+bitexact")
      << "flags given with + are added up";

  // A name that no library knows returns the libavutil not-found code and is stored in no
  // dictionary.
  EXPECT_EQ(options.opt_default("nosuchoption", "1"), AVERROR_OPTION_NOT_FOUND);

  // FetchSwsFlags turns the stored string into the numeric swscale flag; bilinear replaced the
  // bicubic seed, giving 2.
  EXPECT_EQ(options.FetchSwsFlags(), 0);
  EXPECT_EQ(options.sws_flags(), 2u) << "bilinear";
}

TEST(OptDefaultTest, RejectsScalerDimensionsAndBadValues) {
  TFFOptions options;
  options.init_opts();
  // Scaler size options such as srcw are refused with EINVAL, and the guidance text is kept for
  // LastParseError.
  EXPECT_EQ(options.opt_default("srcw", "100"), AVERROR(EINVAL));
  EXPECT_EQ(LastParseError(), "Directly using swscale dimensions/format options is not "
                              "supported, please use the -s or -pix_fmt options");
  EXPECT_LT(options.opt_default("sws_dither", "nonsense"), 0);
  EXPECT_EQ(LastParseError(), "Error setting option \"sws_dither\"");
}

TEST(FilterCodecOptsTest, KeepsWhatAppliesToTheStream) {
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", nullptr), 0);
  AVStream* video = avformat_new_stream(oc, nullptr);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  AVStream* audio = avformat_new_stream(oc, nullptr);
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;

  TAVDictionary opts;
  av_dict_set(opts.ref(), "b:v", "1000k", 0);
  av_dict_set(opts.ref(), "b:a", "128k", 0);
  av_dict_set(opts.ref(), "g", "25", 0);
  av_dict_set(opts.ref(), "preset", "fast", 0);
  av_dict_set(opts.ref(), "vmaxrate", "2M", 0);

  // For the mpeg4 video stream, b:v loses its matching specifier, the unspecified g passes
  // through, and vmaxrate becomes maxrate.
  TAVDictionary v = filter_codec_opts(opts.get(), AV_CODEC_ID_MPEG4, oc, video, nullptr);
  EXPECT_STREQ(v.find("b"), "1000k") << "the specifier is cut off when it matches";
  EXPECT_STREQ(v.find("g"), "25");
  EXPECT_EQ(v.find("preset"), nullptr) << "not an option of the mpeg4 encoder";
  EXPECT_STREQ(v.find("maxrate"), "2M") << "the type letter in front is dropped";
  TAVDictionary a = filter_codec_opts(opts.get(), AV_CODEC_ID_AAC, oc, audio, nullptr);
  EXPECT_STREQ(a.find("b"), "128k");
  // The video-only vmaxrate is dropped for the audio stream.
  EXPECT_EQ(a.find("maxrate"), nullptr);

  av_dict_set(opts.ref(), "b:x:y", "1", 0);
  // A specifier with an extra part makes stream matching throw instead of skipping the entry.
  EXPECT_THROW(filter_codec_opts(opts.get(), AV_CODEC_ID_MPEG4, oc, video, nullptr), Exception);

  // One dictionary comes back for each stream of oc, so two here.
  TStreamOptions perStream = setup_find_stream_info_opts(oc, nullptr);
  EXPECT_EQ(perStream.size(), 2u);
  avformat_free_context(oc);
}
