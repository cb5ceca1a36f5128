#include "link/frame_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/cpp/wait_until.h"

namespace velmo {
namespace {

using testsupport::waitUntil;

// A consumer that records what it gets and can be held up on demand.
class Consumer {
 public:
  void operator()(const ByteBuffer& frame) {
    std::unique_lock lock(mutex_);
    frames_.push_back(frame);
    threads_.push_back(std::this_thread::get_id());
    released_.wait(lock, [this] { return !holding_; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  std::vector<ByteBuffer> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  std::vector<ByteBuffer> frames_;
  std::vector<std::thread::id> threads_;
};

ByteBuffer frameNumbered(std::size_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0xA5};
}

// Suites named *Threaded* are the ones the ThreadSanitizer build runs.
class FrameDispatcherThreaded : public ::testing::Test {
 protected:
  Consumer consumer;
  std::atomic<std::uint64_t> reportedDrops{0};
  std::atomic<int> dropReports{0};
  FrameDispatcher dispatcher{[this](const ByteBuffer& frame) { consumer(frame); },
                             [this](std::uint64_t fresh, std::uint64_t) {
                               reportedDrops += fresh;
                               ++dropReports;
                             }};
};

TEST_F(FrameDispatcherThreaded, DeliversInOrderOnAThreadOfItsOwn) {
  ASSERT_TRUE(dispatcher.start());
  for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(dispatcher.post(frameNumbered(i)));
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == 100; }));
  const auto frames = consumer.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], frameNumbered(i)) << i;
  for (const auto id : consumer.threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_FALSE(dispatcher.onDeliveryThread());
}

TEST_F(FrameDispatcherThreaded, SlowConsumerNeverBlocksThePosterAndOverflowIsCounted) {
  ASSERT_TRUE(dispatcher.start());
  consumer.hold();
  ASSERT_TRUE(dispatcher.post(frameNumbered(0)));
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == 1; }));  // held inside the consumer
  // The queue takes the next kMaxQueuedFrames frames, then drops.
  std::size_t accepted = 0;
  for (std::size_t i = 1; i <= FrameDispatcher::kMaxQueuedFrames + 10; ++i) {
    if (dispatcher.post(frameNumbered(i))) ++accepted;
  }
  EXPECT_EQ(accepted, FrameDispatcher::kMaxQueuedFrames);
  EXPECT_EQ(dispatcher.droppedCount(), 10u);
  consumer.release();
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == FrameDispatcher::kMaxQueuedFrames + 1; }));
  // The drops are reported on the delivery thread, once for the burst.
  ASSERT_TRUE(waitUntil([&] { return reportedDrops == 10u; }));
  EXPECT_EQ(dropReports, 1);
  // The survivors are the oldest, still in order.
  const auto frames = consumer.frames();
  EXPECT_EQ(frames.back(), frameNumbered(FrameDispatcher::kMaxQueuedFrames));
}

TEST_F(FrameDispatcherThreaded, ByteBoundDropsLargeFrames) {
  ASSERT_TRUE(dispatcher.start());
  consumer.hold();
  ASSERT_TRUE(dispatcher.post(frameNumbered(0)));
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == 1; }));
  const ByteBuffer big(64 * 1024, 0x11);
  std::size_t accepted = 0;
  while (dispatcher.post(big)) ASSERT_LE(++accepted, FrameDispatcher::kMaxQueuedFrames);
  EXPECT_EQ(accepted, FrameDispatcher::kMaxQueuedBytes / big.size());
  EXPECT_EQ(dispatcher.droppedCount(), 1u);
  consumer.release();
}

TEST_F(FrameDispatcherThreaded, StopFinishesTheDeliveryInProgressAndDropsTheRest) {
  ASSERT_TRUE(dispatcher.start());
  consumer.hold();
  ASSERT_TRUE(dispatcher.post(frameNumbered(0)));
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == 1; }));  // in the consumer
  for (std::size_t i = 1; i < 5; ++i) ASSERT_TRUE(dispatcher.post(frameNumbered(i)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    consumer.release();
  });
  dispatcher.stop();  // returns once the held delivery has ended
  releaser.join();
  EXPECT_EQ(consumer.frames().size(), 1u);
  EXPECT_EQ(dispatcher.droppedCount(), 4u);
  EXPECT_EQ(dropReports, 0);  // closing is not falling behind
  EXPECT_FALSE(dispatcher.post(frameNumbered(9)));
  EXPECT_EQ(dispatcher.droppedCount(), 4u);  // refused, not counted
  // And runs again after a restart.
  ASSERT_TRUE(dispatcher.start());
  ASSERT_TRUE(dispatcher.post(frameNumbered(7)));
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == 2; }));
  EXPECT_EQ(consumer.frames().back(), frameNumbered(7));
}

TEST(FrameDispatcherThreadedSelf, StopFromTheConsumerDoesNotWaitForItself) {
  std::atomic<int> delivered{0};
  FrameDispatcher* self = nullptr;
  FrameDispatcher dispatcher([&](const ByteBuffer&) {
    ++delivered;
    EXPECT_TRUE(self->onDeliveryThread());
    self->stop();  // would deadlock if it joined its own thread
  });
  self = &dispatcher;
  ASSERT_TRUE(dispatcher.start());
  ASSERT_TRUE(dispatcher.post(frameNumbered(1)));
  ASSERT_TRUE(waitUntil([&] { return delivered == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !dispatcher.post(frameNumbered(2)); }));
  // A later start joins the ended thread and starts afresh.
  ASSERT_TRUE(dispatcher.start());
  ASSERT_TRUE(dispatcher.post(frameNumbered(3)));
  ASSERT_TRUE(waitUntil([&] { return delivered == 2; }));
}

TEST(FrameDispatcherThreadedBatches, QueuedFramesAreDeliveredInsideBatchScopesInOrder) {
  // Frames posted while the consumer is held pile up; once released they go
  // out in runs, each run inside one scope, none longer than kMaxBatch.
  Consumer consumer;
  std::mutex mutex;
  std::vector<std::size_t> batchSizes;
  std::size_t inBatch = 0;
  bool insideScope = false;
  FrameDispatcher dispatcher(
      [&](const ByteBuffer& frame) {
        {
          std::lock_guard lock(mutex);
          EXPECT_TRUE(insideScope);
          ++inBatch;
        }
        consumer(frame);
      },
      {},
      [&](const std::function<void()>& deliverBatch) {
        {
          std::lock_guard lock(mutex);
          insideScope = true;
          inBatch = 0;
        }
        deliverBatch();
        std::lock_guard lock(mutex);
        insideScope = false;
        batchSizes.push_back(inBatch);
      });
  ASSERT_TRUE(dispatcher.start());
  consumer.hold();
  ASSERT_TRUE(dispatcher.post(frameNumbered(0)));
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == 1; }));
  const std::size_t total = FrameDispatcher::kMaxBatch + 40;
  for (std::size_t i = 1; i < total; ++i) ASSERT_TRUE(dispatcher.post(frameNumbered(i)));
  consumer.release();
  ASSERT_TRUE(waitUntil([&] { return consumer.frames().size() == total; }));
  dispatcher.stop();
  const auto frames = consumer.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], frameNumbered(i)) << i;
  std::lock_guard lock(mutex);
  std::size_t sum = 0;
  for (const std::size_t size : batchSizes) {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, FrameDispatcher::kMaxBatch);
    sum += size;
  }
  EXPECT_EQ(sum, total);
  // The held frame was a batch of its own; the rest came in few runs.
  EXPECT_LE(batchSizes.size(), 4u);
}

TEST(FrameDispatcherTest, NothingIsTakenBeforeStart) {
  int delivered = 0;
  FrameDispatcher dispatcher([&](const ByteBuffer&) { ++delivered; });
  EXPECT_FALSE(dispatcher.post(frameNumbered(1)));
  EXPECT_EQ(dispatcher.droppedCount(), 0u);
  dispatcher.stop();  // harmless when never started
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace velmo
