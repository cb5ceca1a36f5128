#include "link/frame_dispatcher.h"

#include <system_error>
#include <utility>

namespace velmo {
namespace {

// The dispatcher whose delivery loop runs on this thread, if any.
thread_local const FrameDispatcher* deliveringDispatcher = nullptr;

}  // namespace

FrameDispatcher::FrameDispatcher(ResponseCallback deliver, DropHook onDropped, BatchScope batchScope)
    // One slot more than the bound: the frame being delivered keeps its slot.
    : deliver_(std::move(deliver)),
      onDropped_(std::move(onDropped)),
      batchScope_(std::move(batchScope)),
      slots_(kMaxQueuedFrames + 1) {}

FrameDispatcher::~FrameDispatcher() { stop(); }

bool FrameDispatcher::onDeliveryThread() const { return deliveringDispatcher == this; }

bool FrameDispatcher::start() {
  std::unique_lock lock(mutex_);
  if (!threadDone_) {
    // Still running, perhaps working off its queue after a stop() from its
    // own consumer: it simply carries on.
    stopping_ = false;
    accepting_ = true;
    return true;
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  lock.lock();
  threadDone_ = false;
  stopping_ = false;
  accepting_ = true;
  lock.unlock();
  try {
    thread_ = std::thread([this] { deliveryLoop(); });
  } catch (const std::system_error&) {
    lock.lock();
    threadDone_ = true;
    accepting_ = false;
    return false;
  }
  return true;
}

void FrameDispatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    stopping_ = true;
    // Only the frame being delivered (the head) stays; the waiting ones go.
    const std::size_t keep = delivering_ ? 1 : 0;
    for (std::size_t i = keep; i < count_; ++i) slots_[(head_ + i) % slots_.size()].clear();
    const std::uint64_t discarded = count_ - keep;
    count_ = keep;
    waitingBytes_ = 0;
    if (discarded > 0) {
      droppedReported_ += discarded;
      dropped_.fetch_add(discarded, std::memory_order_relaxed);
    }
  }
  wake_.notify_all();
  if (onDeliveryThread()) return;  // the thread cannot join itself
  if (thread_.joinable()) thread_.join();
}

bool FrameDispatcher::post(std::span<const std::uint8_t> frame) {
  std::unique_lock lock(mutex_);
  if (!accepting_) return false;
  const std::size_t waiting = count_ - (delivering_ ? 1 : 0);
  if (waiting == kMaxQueuedFrames || waitingBytes_ + frame.size() > kMaxQueuedBytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ByteBuffer& slot = slots_[(head_ + count_) % slots_.size()];
  slot.assign(frame.begin(), frame.end());
  waitingBytes_ += frame.size();
  ++count_;
  lock.unlock();
  wake_.notify_one();
  return true;
}

void FrameDispatcher::deliveryLoop() {
  deliveringDispatcher = this;
  std::unique_lock lock(mutex_);
  const auto unreportedDrops = [this] {
    return onDropped_ && dropped_.load(std::memory_order_relaxed) != droppedReported_;
  };
  for (;;) {
    wake_.wait(lock, [&] { return count_ > 0 || stopping_ || unreportedDrops(); });
    if (unreportedDrops()) {
      const std::uint64_t total = dropped_.load(std::memory_order_relaxed);
      const std::uint64_t fresh = total - std::exchange(droppedReported_, total);
      lock.unlock();
      onDropped_(fresh, total);
      lock.lock();
      continue;
    }
    if (count_ == 0) {
      if (stopping_) break;
      continue;
    }
    lock.unlock();
    if (batchScope_) {
      batchScope_([this] { deliverBatch(); });
    } else {
      deliverBatch();
    }
    lock.lock();
  }
  threadDone_ = true;
  deliveringDispatcher = nullptr;
}

void FrameDispatcher::deliverBatch() {
  std::unique_lock lock(mutex_);
  for (std::size_t delivered = 0; delivered < kMaxBatch && count_ > 0; ++delivered) {
    // The producer never writes the head slot while it is queued, so it can
    // be delivered in place with the lock released.
    ByteBuffer& slot = slots_[head_];
    delivering_ = true;
    waitingBytes_ -= slot.size();
    lock.unlock();
    deliver_(slot);
    lock.lock();
    delivering_ = false;
    slot.clear();
    if (slot.capacity() > kRetainedSlotCapacity) ByteBuffer().swap(slot);
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
}

}  // namespace velmo
