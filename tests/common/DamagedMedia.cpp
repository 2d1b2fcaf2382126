/*
 * Makes the damaged inputs for the outcome tests. Each helper reads a generated file whole,
 * corrupts or truncates its bytes in memory and writes the file back. MakeOutcomeSources writes
 * each source with WriteMediaFile before damaging it. It returns an empty list as soon as any
 * write or the PNG damage fails, so a caller never gets a partial set.
 */
#include "common/DamagedMedia.h"

#include "common/MediaFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

std::string ReadAll(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& APath, const std::string& AData) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << AData;
}

} // namespace

void DamageTransportStream(const std::string& APath, int ACount) {
  std::string data = ReadAll(APath);
  // A transport packet is 188 bytes. A file with fewer than 8 whole packets is left unchanged.
  const size_t packets = data.size() / 188;
  if (packets < 8)
    return;
  // The fixed seed makes every run hit the same packets with the same bytes.
  std::minstd_rand random(2);
  for (int k = 0; k < ACount; ++k) {
    // The chosen packet lies in the middle half. With 100 packets, 25 plus 0..49 gives packets 25
    // to 74. One packet may be picked more than once. Bytes 4 to 23 are then overwritten, leaving
    // the 4-byte packet header intact.
    const size_t at = (packets / 4 + random() % (packets / 2)) * 188;
    for (size_t i = 4; i < 24; ++i)
      data[at + i] = static_cast<char>(random() & 0xff);
  }
  WriteAll(APath, data);
}

bool DamagePng(const std::string& APath) {
  std::string data = ReadAll(APath);
  const size_t at = data.find("IDAT");
  if (at == std::string::npos)
    return false;
  // Flips at most 52 bytes, from 8 to 59 bytes past the found "IDAT", and stops at the end of the
  // file.
  for (size_t i = at + 8; i < at + 60 && i < data.size(); ++i)
    data[i] = static_cast<char>(data[i] ^ 0x5a);
  WriteAll(APath, data);
  return true;
}

void CopyShare(const std::string& AFrom, const std::string& ATo, double AShare) {
  const std::string data = ReadAll(AFrom);
  // The byte count is truncated: a 1001-byte file at 0.5 keeps 500 bytes.
  WriteAll(ATo, data.substr(0, static_cast<size_t>(static_cast<double>(data.size()) * AShare)));
}

std::vector<TOutcomeSource> MakeOutcomeSources(const std::string& ADir) {
  const auto path = [&](const char* AName) {
    return (std::filesystem::path(ADir) / AName).string();
  };
  TMediaSpec spec;
  spec.Duration = 2;
  spec.Width = 160;
  spec.Height = 120;
  // A non-empty text from WriteMediaFile is an error.
  if (!WriteMediaFile(path("clean.mkv"), spec).empty())
    return {};
  CopyShare(path("clean.mkv"), path("half.mkv"), 0.5);
  TMediaSpec ts = spec;
  ts.Format = "mpegts";
  if (!WriteMediaFile(path("damaged.ts"), ts).empty())
    return {};
  DamageTransportStream(path("damaged.ts"), 20);
  TMediaSpec png = spec;
  png.Format = "image2";
  png.VideoCodec = "png";
  png.VideoFrames = 1;
  // With one picture and update=1, the image2 muxer writes to the single named file rather than a
  // numbered sequence.
  png.FormatOptions = {{"update", "1"}};
  if (!WriteMediaFile(path("broken.png"), png).empty() || !DamagePng(path("broken.png")))
    return {};
  return {{"clean", path("clean.mkv"), TExpectedEnd::Clean},
          {"cut to half", path("half.mkv"), TExpectedEnd::WithErrors},
          {"damaged in the middle", path("damaged.ts"), TExpectedEnd::WithErrors},
          {"nothing decodes", path("broken.png"), TExpectedEnd::Fails}};
}
