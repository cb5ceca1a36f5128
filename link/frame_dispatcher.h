// Hands frames from the HID reader thread to a consumer on a delivery thread
// of its own, in arrival order, so that a slow consumer never stops the
// reader from draining the device (whose input queue drops reports when it is
// not read in time).
//
// Bounded: at most kMaxQueuedFrames frames holding at most kMaxQueuedBytes
// bytes wait for delivery (besides the one being delivered); a frame that
// does not fit is dropped and counted
// (droppedCount), and the drop is reported once per burst on the delivery
// thread (onDropped). The steady path allocates nothing: each queue slot keeps
// its buffer between frames (slots that held an unusually large frame give
// their memory back).
//
// Frames are delivered in batches: whatever is queued when the delivery
// thread wakes (up to kMaxBatch frames) is delivered inside one call of the
// batch scope, so a consumer that must take a lock per delivery (the Python
// interpreter lock) can take it once per batch instead.
//
// Errors: none are thrown; post() reports a dropped frame as false.
// Threading: post() and droppedCount() may be called from any thread and
// never wait for the consumer. start() and stop() come from one controlling
// thread at a time (the owner's). The consumer and the drop hook run on the
// delivery thread, with no lock of this object held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "link/response_callback.h"

namespace velmo {

class FrameDispatcher {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 1024;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
  // Called on the delivery thread after frames were dropped: how many since
  // the last report, and how many in all.
  using DropHook = std::function<void(std::uint64_t newlyDropped, std::uint64_t totalDropped)>;
  // Runs `deliverBatch` (which delivers a batch of frames) inside whatever
  // scope the consumer needs around it; must call it exactly once.
  using BatchScope = std::function<void(const std::function<void()>& deliverBatch)>;
  // The most frames delivered inside one batch scope, so that a consumer
  // holding a shared lock across the batch lets others in now and then.
  static constexpr std::size_t kMaxBatch = 256;

  // `deliver` receives every frame, in order, on the delivery thread; with a
  // `batchScope`, inside it.
  explicit FrameDispatcher(ResponseCallback deliver, DropHook onDropped = {}, BatchScope batchScope = {});
  // stop(). Must not run on the delivery thread itself.
  ~FrameDispatcher();
  FrameDispatcher(const FrameDispatcher&) = delete;
  FrameDispatcher& operator=(const FrameDispatcher&) = delete;

  // Starts the delivery thread unless it runs (joining one that has ended).
  // Returns false when no thread could be started. Non-blocking apart from
  // joining an ended thread.
  bool start();

  // Drops the frames still waiting (they count as dropped, without a drop
  // report: nobody is behind, the owner is closing), lets a delivery in
  // progress finish, then ends and joins the delivery thread. Frames posted
  // afterwards are refused until the next start(). Called on the delivery
  // thread itself it does not wait for itself: the thread ends when the
  // consumer returns and is joined by the next start() or the destructor.
  // Blocks while a delivery is in progress.
  void stop();

  // Queues a copy of `frame` for delivery. Returns false when it was not
  // queued: the queue is full (the frame is counted as dropped) or the
  // dispatcher is not running. Never waits for the consumer.
  bool post(std::span<const std::uint8_t> frame);

  // Frames dropped because the queue was full or still waiting at stop(),
  // since construction.
  std::uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }

  // True on the delivery thread (inside the consumer or the drop hook).
  bool onDeliveryThread() const;

 private:
  // A slot whose buffer grew past this gives the memory back after delivery.
  static constexpr std::size_t kRetainedSlotCapacity = 4096;

  void deliveryLoop();
  // Delivers up to kMaxBatch queued frames, in order; takes and drops the
  // mutex around each delivery.
  void deliverBatch();

  const ResponseCallback deliver_;
  const DropHook onDropped_;
  const BatchScope batchScope_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<ByteBuffer> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;  // frames in slots, the one being delivered included
  bool delivering_ = false;
  std::size_t waitingBytes_ = 0;
  bool accepting_ = false;
  bool stopping_ = false;
  bool threadDone_ = true;
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t droppedReported_ = 0;
  std::thread thread_;
};

}  // namespace velmo
