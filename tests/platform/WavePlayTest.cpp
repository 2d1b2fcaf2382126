/*
 * Tests TWavePlayer against the null output device, which SetUp selects before each test and
 * TearDown sets back to default. Open is checked to complete a partial request in the obtained
 * spec and to leave the player paused with silent buffers queued. A counting fill callback then
 * shows that data is pulled only between Resume and Pause, and that pulling stops after Close. A
 * bad channel count or an unknown device must make Open fail with a set message and leave the
 * player closed.
 */
#include "WavePlay.h"
#include "common/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Shared between the test thread and the thread that calls the fill callback, so every field is
// atomic.
struct TFillCounter {
  std::atomic<int> Calls{0};
  std::atomic<int> LastLen{0};
  // Set once Pause has returned, to count the fills that start afterwards.
  std::atomic<bool> Paused{false};
  // Counts fills that begin while Paused is set; the pause test allows at most one.
  std::atomic<int> StartedWhilePaused{0};
};

// Fill callback: writes silence into the whole buffer so the device gets defined bytes, and
// records the call and the length asked for.
void CountFill(void* AUserData, uint8_t* AStream, int ALen) {
  auto* counter = static_cast<TFillCounter*>(AUserData);
  if (counter->Paused.load())
    ++counter->StartedWhilePaused;
  std::memset(AStream, 0, static_cast<size_t>(ALen));
  counter->LastLen = ALen;
  ++counter->Calls;
}

class WavePlayTest : public ::testing::Test {
protected:
  void SetUp() override { SetWavePlayerDevice("null"); }
  void TearDown() override { SetWavePlayerDevice("default"); }
};

} // namespace

TEST_F(WavePlayTest, OpenCompletesTheRequestAndStartsPaused) {
  // Each row is a request and what Open must report back; a zero frequency or channel count leaves
  // the choice to the player. WantSize is samples × channels × 2: 2048 × 2 × 2 = 8192, 4096 × 6 ×
  // 2 = 49152, and 1024 × 2 × 2 = 4096 for the default row.
  const struct {
    int32_t Freq;
    uint8_t Channels;
    int32_t WantFreq;
    uint16_t WantSamples;
    uint32_t WantSize;
  } cases[] = {
      {0, 0, 22050, 1024, 4096},     // everything asked for by default
      {44100, 2, 44100, 2048, 8192}, // CD audio
      {48000, 1, 48000, 4096, 8192}, // mono at 48 kHz
      {48000, 6, 48000, 4096, 49152},
  };
  for (const auto& c : cases) {
    TWavePlayer player;
    TFF_AudioSpec desired, obtained;
    desired.freq = c.Freq;
    desired.channels = c.Channels;
    // The format is left at zero only in the all-default row, yet every row expects the same
    // format back.
    desired.format = c.Freq ? 0x8010 : 0;
    ASSERT_TRUE(player.Open(&desired, &obtained)) << player.LastErrMsg();
    EXPECT_EQ(obtained.freq, c.WantFreq);
    EXPECT_EQ(obtained.format, 0x8010);
    EXPECT_EQ(obtained.samples, c.WantSamples);
    EXPECT_EQ(obtained.size, c.WantSize);
    EXPECT_EQ(obtained.silence, 0);
    EXPECT_TRUE(player.Opened());
    EXPECT_TRUE(player.Paused());
    EXPECT_EQ(player.WaveBufSize(), c.WantSize);
    EXPECT_EQ(player.BuffersWritten(), 4); // four silent buffers queued
  }
}

TEST_F(WavePlayTest, PlaysPausesResumesAndCloses) {
  TFillCounter counter;
  TWavePlayer player;
  TFF_AudioSpec desired, obtained;
  desired.freq = 44100;
  desired.channels = 2;
  desired.format = 0x8010;
  desired.callback = CountFill;
  desired.userdata = &counter;
  ASSERT_TRUE(player.Open(&desired, &obtained)) << player.LastErrMsg();
  // Gives a running device time to pull, so a count of zero shows that pausing really holds it
  // back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counter.Calls.load(), 0); // paused: nothing is pulled

  ASSERT_TRUE(player.Resume()) << player.LastErrMsg();
  EXPECT_FALSE(player.Paused());
  ASSERT_TRUE(Eventually([&] { return counter.Calls.load() >= 3; }));
  // 8192 is obtained.size for 44100 Hz stereo in the table above, so each fill asks for one whole
  // buffer.
  EXPECT_EQ(counter.LastLen.load(), 8192);

  ASSERT_TRUE(player.Pause()) << player.LastErrMsg();
  counter.Paused = true;
  EXPECT_TRUE(player.Paused());
  const int paused = counter.Calls.load();
  // Time for the buffer thread to come round while paused (several of its rounds).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // A fill the buffer thread had decided on before the pause may still start: one at most.
  EXPECT_LE(counter.StartedWhilePaused.load(), 1) << "nothing is pulled while paused";

  counter.Paused = false;
  ASSERT_TRUE(player.Resume()) << player.LastErrMsg();
  // Two more fills after Resume show that pulling restarted from where the count stood at Pause.
  ASSERT_TRUE(Eventually([&] { return counter.Calls.load() >= paused + 2; }));
  player.Close();
  EXPECT_FALSE(player.Opened());
  const int closed = counter.Calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // One fill may still be in progress as Close returns; any more would mean the thread ran on
  // after Close.
  EXPECT_LE(counter.Calls.load(), closed + 1);
}

TEST_F(WavePlayTest, RefusesWhatItCannotPlay) {
  TWavePlayer player;
  TFF_AudioSpec desired, obtained;
  desired.channels = 3;
  // Only channels is set; a count of 3 is refused with the message below and the player stays
  // closed.
  EXPECT_FALSE(player.Open(&desired, &obtained));
  EXPECT_EQ(player.LastErrMsg(), "3 channels not support.");
  EXPECT_FALSE(player.Opened());

  // An unknown device name makes Open fail even for a default request; TearDown puts the default
  // device back.
  SetWavePlayerDevice("no_such_pcm_device");
  TFF_AudioSpec plain;
  EXPECT_FALSE(player.Open(&plain, &obtained));
  EXPECT_EQ(player.LastErrMsg(), "No wave audio playing devices found.");
}
