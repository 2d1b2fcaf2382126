#include "CircularBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <vector>

TEST(CircularBufferTest, CapacityIsRoundedAndOneByteStaysFree) {
  const struct {
    int Given, Capacity;
  } cases[] = {{1000, 8192}, {8192, 8192}, {8193, 16384}, {0, 0}};
  for (const auto& c : cases) {
    TCircularBuffer ring(c.Given);
    EXPECT_EQ(ring.Capacity(), c.Capacity) << c.Given;
  }
  TCircularBuffer defaults;
  EXPECT_EQ(defaults.Capacity(), 1048576);

  TCircularBuffer ring(1000);
  ring.SetAutoGrow(false);
  ring.SetWaitForSpace(false);
  std::vector<uint8_t> data(8191, 7);
  EXPECT_EQ(ring.Write(data.data(), 8191), 8191);
  EXPECT_TRUE(ring.IsFull());
  EXPECT_EQ(ring.SpaceSize(), 0);
  // Does not fit and may neither grow nor wait: nothing changes.
  EXPECT_EQ(ring.Write(data.data(), 1), 0);
  EXPECT_EQ(ring.DataSize(), 8191);
  EXPECT_EQ(ring.WriteCount(), 8191);
}

TEST(CircularBufferTest, GrowsByQuartersAndKeepsWrappedDataInOrder) {
  TCircularBuffer ring; // 1048576
  std::vector<uint8_t> filler(1048576 - 1001);
  std::iota(filler.begin(), filler.end(), uint8_t{0});
  ASSERT_EQ(ring.Write(filler.data(), static_cast<int>(filler.size())),
            static_cast<int>(filler.size()));
  ASSERT_EQ(ring.SpaceSize(), 1000);
  // Move the data so that the next write wraps around the end.
  ASSERT_EQ(ring.Discard(600000), 600000);
  std::vector<uint8_t> wrapped(600000);
  std::iota(wrapped.begin(), wrapped.end(), uint8_t{3});
  ASSERT_EQ(ring.Write(wrapped.data(), 600000), 600000); // fills the freed room, wrapping

  std::vector<uint8_t> big(300000);
  std::iota(big.begin(), big.end(), uint8_t{11});
  ASSERT_EQ(ring.SpaceSize(), 1000);
  EXPECT_EQ(ring.Write(big.data(), 300000), 300000);
  EXPECT_EQ(ring.Capacity(), 1638400);

  std::vector<uint8_t> expected(filler.begin() + 600000, filler.end());
  expected.insert(expected.end(), wrapped.begin(), wrapped.end());
  expected.insert(expected.end(), big.begin(), big.end());
  std::vector<uint8_t> out(expected.size() + 10);
  const int got = ring.Read(out.data(), static_cast<int>(out.size()));
  ASSERT_EQ(got, static_cast<int>(expected.size()));
  out.resize(static_cast<size_t>(got));
  EXPECT_TRUE(out == expected);
  EXPECT_EQ(ring.ReadCount(), got);
  EXPECT_TRUE(ring.IsEmpty());
}

TEST(CircularBufferTest, GrowthOfASmallWrappedRingKeepsOrder) {
  // Wrapped parts larger and smaller than the added space take the two move paths.
  for (int wrappedBytes : {100, 4000}) {
    TCircularBuffer ring(8192);
    // After a and the read, b wraps with wrappedBytes - 1 bytes at the start; c then needs room.
    std::vector<uint8_t> a(static_cast<size_t>(8191 - wrappedBytes)),
        b(static_cast<size_t>(2 * wrappedBytes));
    std::iota(a.begin(), a.end(), uint8_t{1});
    ASSERT_EQ(ring.Write(a.data(), static_cast<int>(a.size())), static_cast<int>(a.size()));
    std::vector<uint8_t> head(static_cast<size_t>(wrappedBytes) + 1);
    ASSERT_EQ(ring.Read(head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
    std::iota(b.begin(), b.end(), uint8_t{50});
    ASSERT_EQ(ring.Write(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
    std::vector<uint8_t> c(100);
    std::iota(c.begin(), c.end(), uint8_t{90});
    ASSERT_EQ(ring.Write(c.data(), 100), 100);
    EXPECT_EQ(ring.Capacity(), 16384); // 8192 + 2048, rounded

    std::vector<uint8_t> expected(a.begin() + static_cast<long>(head.size()), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    std::vector<uint8_t> out(expected.size());
    ASSERT_EQ(ring.Read(out.data(), static_cast<int>(out.size())),
              static_cast<int>(expected.size()));
    EXPECT_TRUE(out == expected) << wrappedBytes;
  }
}

TEST(CircularBufferTest, NoWaitReadsEndOfWritingAndReset) {
  TCircularBuffer ring(1000);
  ring.SetWaitForData(false);
  uint8_t buf[16] = {};
  EXPECT_EQ(ring.Read(buf, 16), 0);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(ring.Write(five, 5), 5);
  ring.EndWriting();
  EXPECT_TRUE(ring.EndOfWriting());
  EXPECT_EQ(ring.Read(buf, 16), 5); // what is held can still be read
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(ring.Read(buf, 16), -1);

  ring.Terminate();
  EXPECT_EQ(ring.Write(five, 5), -1);
  EXPECT_EQ(ring.Read(buf, 1), -1);
  EXPECT_EQ(ring.Discard(1), -1);

  ring.Reset();
  EXPECT_FALSE(ring.Terminated());
  EXPECT_FALSE(ring.EndOfWriting());
  EXPECT_EQ(ring.ReadCount(), 0);
  EXPECT_EQ(ring.WriteCount(), 0);
  EXPECT_EQ(ring.Write(five, 5), 5);
  EXPECT_EQ(ring.Discard(3), 3);
  EXPECT_EQ(ring.ReadCount(), 0); // discarded bytes are not read
  EXPECT_EQ(ring.Read(buf, 16), 2);
}

TEST(CircularBufferTest, BlockedReaderAndWriterWake) {
  TCircularBuffer ring(1000);
  uint8_t buf[8] = {};
  auto reader = std::async(std::launch::async, [&] { return ring.Read(buf, 8); });
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const uint8_t two[2] = {9, 8};
  ring.Write(two, 2);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 2);

  // Terminate wakes a reader blocked on an empty ring.
  auto blocked = std::async(std::launch::async, [&] { return ring.Read(buf, 8); });
  ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ring.Terminate();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -1);

  // A writer that may not grow waits for room and goes on when the reader frees it.
  ring.Reset();
  ring.SetAutoGrow(false);
  std::vector<uint8_t> full(8191, 1);
  ASSERT_EQ(ring.Write(full.data(), 8191), 8191);
  auto writer = std::async(std::launch::async, [&] { return ring.Write(two, 2); });
  ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(ring.Read(buf, 8), 8);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(writer.get(), 2);
  // A write larger than the whole ring grows it even when growth is off.
  std::vector<uint8_t> huge(20000, 2);
  EXPECT_EQ(ring.Write(huge.data(), 20000), 20000);
  EXPECT_GE(ring.Capacity(), 8192 + 20000);
}
