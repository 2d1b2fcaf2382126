/*
 * Saves and restores the settings dialog's choices in the "options" group of a QSettings. Both
 * directions walk one shared table of keys and members, so they stay in step. Writing stores each
 * std::string member as a QString and every other member as it is. Reading converts each value by
 * the member's type, and keeps the initial value of any key that was never stored.
 */
#include "AppSettings.h"

#include <QDir>
#include <QSettings>

namespace {

// One table for both directions: the key and the member of each stored choice.
template <typename F> void ForEachChoice(TOptionChoices& AChoices, F&& AVisit) {
  // Only members listed here are remembered. A key's text is what stored settings are found by, so
  // renaming a key loses its stored value.
  AVisit("format", AChoices.Format);
  AVisit("norm", AChoices.Norm);
  AVisit("audioChannels", AChoices.AudioChannels);
  AVisit("audioSampleRate", AChoices.AudioSampleRate);
  AVisit("audioVolume", AChoices.AudioVolume);
  AVisit("audioVolumeText", AChoices.AudioVolumeText);
  AVisit("frameSize", AChoices.FrameSize);
  AVisit("frameRate", AChoices.FrameRate);
  AVisit("aspectRatio", AChoices.AspectRatio);
  AVisit("videoBitRate", AChoices.VideoBitRate);
  AVisit("audioBitRate", AChoices.AudioBitRate);
  AVisit("audioCodec", AChoices.AudioCodec);
  AVisit("videoCodec", AChoices.VideoCodec);
  AVisit("crop", AChoices.Crop);
  AVisit("cropTop", AChoices.CropTop);
  AVisit("cropBottom", AChoices.CropBottom);
  AVisit("cropLeft", AChoices.CropLeft);
  AVisit("cropRight", AChoices.CropRight);
  AVisit("pad", AChoices.Pad);
  AVisit("padTop", AChoices.PadTop);
  AVisit("padBottom", AChoices.PadBottom);
  AVisit("padLeft", AChoices.PadLeft);
  AVisit("padRight", AChoices.PadRight);
  AVisit("vertFlip", AChoices.VertFlip);
  AVisit("horiFlip", AChoices.HoriFlip);
  AVisit("negate", AChoices.Negate);
  AVisit("deinterlace", AChoices.Deinterlace);
  AVisit("rotate", AChoices.Rotate);
  AVisit("rotateText", AChoices.RotateText);
  AVisit("brightness", AChoices.Brightness);
  AVisit("brightnessPosition", AChoices.BrightnessPosition);
  AVisit("saturation", AChoices.Saturation);
  AVisit("saturationPosition", AChoices.SaturationPosition);
  AVisit("hue", AChoices.Hue);
  AVisit("huePosition", AChoices.HuePosition);
  AVisit("overwrite", AChoices.Overwrite);
  AVisit("outPath", AChoices.OutPath);
  AVisit("smartCut", AChoices.SmartCut);
}

} // namespace

void WriteOptionChoices(QSettings& ASettings, const TOptionChoices& AChoices) {
  // A copy, because ForEachChoice takes a non-const reference; this lambda only reads the members.
  TOptionChoices choices = AChoices;
  ASettings.beginGroup(QStringLiteral("options"));
  ForEachChoice(choices, [&](const char* AKey, auto& AValue) {
    using T = std::decay_t<decltype(AValue)>;
    if constexpr (std::is_same_v<T, std::string>)
      ASettings.setValue(QLatin1String(AKey), QString::fromStdString(AValue));
    else
      ASettings.setValue(QLatin1String(AKey), AValue);
  });
  ASettings.endGroup();
}

TOptionChoices ReadOptionChoices(QSettings& ASettings) {
  TOptionChoices choices;
  ASettings.beginGroup(QStringLiteral("options"));
  ForEachChoice(choices, [&](const char* AKey, auto& AValue) {
    using T = std::decay_t<decltype(AValue)>;
    const QVariant value = ASettings.value(QLatin1String(AKey));
    // An absent key leaves the member as TOptionChoices initialised it.
    if (!value.isValid())
      return;
    if constexpr (std::is_same_v<T, std::string>)
      AValue = value.toString().toStdString();
    else if constexpr (std::is_same_v<T, bool>)
      AValue = value.toBool();
    else
      AValue = value.toInt();
  });
  ASettings.endGroup();
  // The SameAsInput marker is tested first, so it is never checked as a folder on disk.
  if (choices.OutPath != SameAsInput && !QDir(QString::fromStdString(choices.OutPath)).exists())
    choices.OutPath = SameAsInput;
  return choices;
}
