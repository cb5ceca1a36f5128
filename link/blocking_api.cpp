#include "link/blocking_api.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace velmo {

BlockingApi::BlockingApi(std::int32_t timeoutMs) : timeoutMs_(timeoutMs) {}

void BlockingApi::setExpectedId(TransactionId id) {
  std::lock_guard lock(mutex_);
  expectedId_ = id;
}

bool BlockingApi::execute(std::function<bool()> send) { return run(send) == WaitOutcome::Answered; }

WaitOutcome BlockingApi::run(const std::function<bool()>& send, const Recovery& recover) {
  return run(send, recover, Pump{});
}

WaitOutcome BlockingApi::run(const std::function<bool()>& send, const Recovery& recover, const Pump& pump) {
  std::uint64_t armedAt = 0;
  {
    // Armed before sending, so a response that overtakes the wait is kept.
    std::lock_guard lock(mutex_);
    if (cancelled_ || !send) {
      disarmLocked();
      return cancelled_ ? WaitOutcome::Cancelled : WaitOutcome::NotSent;
    }
    received_ = false;
    armed_ = true;
    linkFailed_ = false;
    armedAt = cancelCount_;
  }
  const bool sent = send();
  std::unique_lock lock(mutex_);
  if (!sent) {
    disarmLocked();
    return WaitOutcome::NotSent;
  }
  return waitLocked(lock, armedAt, recover, pump ? &pump : nullptr);
}

bool BlockingApi::waitForResponse() {
  std::unique_lock lock(mutex_);
  return waitLocked(lock, cancelCount_, {}) == WaitOutcome::Answered;
}

WaitOutcome BlockingApi::waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t armedAt, const Recovery& recover,
                                    const Pump* pump) {
  // Steady clock: a wall-clock change must neither shorten nor stretch the
  // wait. Any negative timeout other than "forever" gives a deadline already
  // past.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeoutMs_ != kWaitForever) {
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  }
  bool recovered = false;
  const auto cancelled = [this, armedAt] { return cancelled_ || cancelCount_ != armedAt; };
  const auto woken = [this, &cancelled] { return received_ || cancelled() || linkFailed_; };
  for (;;) {
    if (!woken()) {
      if (pump != nullptr && (!deadline || Clock::now() < *deadline)) {
        // Read for the answer here, one slice at a time, so that a cancel or
        // a link failure still ends the wait promptly.
        auto slice = std::chrono::milliseconds(kPumpSliceMs);
        if (deadline) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
        lock.unlock();
        const bool pumped = (*pump)(static_cast<std::int32_t>(slice.count()));
        lock.lock();
        if (!pumped) condition_.wait_for(lock, slice, woken);
        if (!woken() && (!deadline || Clock::now() < *deadline)) continue;
      } else if (deadline) {
        condition_.wait_until(lock, *deadline, woken);
      } else {
        condition_.wait(lock, woken);
      }
    }
    WaitOutcome outcome = WaitOutcome::TimedOut;
    if (received_) {
      outcome = WaitOutcome::Answered;
    } else if (cancelled()) {
      outcome = WaitOutcome::Cancelled;
    } else if (linkFailed_) {
      linkFailed_ = false;
      if (recover && !recovered) {
        recovered = true;
        lock.unlock();
        const bool ok = recover();
        lock.lock();
        // A response may have come in meanwhile; the loop looks again.
        if (ok) continue;
      }
      outcome = received_ ? WaitOutcome::Answered : WaitOutcome::LinkLost;
    }
    disarmLocked();
    return outcome;
  }
}

void BlockingApi::disarmLocked() {
  received_ = false;
  armed_ = false;
  expectedId_ = 0;
  linkFailed_ = false;
}

bool BlockingApi::offerResponse(TransactionId id, const std::function<void()>& action) {
  std::lock_guard lock(mutex_);
  if (!armed_ || id == 0 || id != expectedId_ || !action) {
    ++discardedCount_;
    return false;
  }
  action();
  received_ = true;
  // Cleared now so that a duplicate of this response cannot match before
  // the waiter has disarmed.
  expectedId_ = 0;
  // Woken with the mutex still held: once the waiter can see the answer it
  // may return and its owner destroy this object, so nothing here may touch
  // the object after the mutex is released.
  condition_.notify_one();
  return true;
}

void BlockingApi::cancelCalls() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  ++cancelCount_;
  condition_.notify_all();
}

void BlockingApi::resumeCalls() {
  std::lock_guard lock(mutex_);
  cancelled_ = false;
}

void BlockingApi::reportLinkFailure() {
  std::lock_guard lock(mutex_);
  if (!armed_) return;
  linkFailed_ = true;
  condition_.notify_all();
}

void BlockingApi::countDiscardedResponse() {
  std::lock_guard lock(mutex_);
  ++discardedCount_;
}

std::uint64_t BlockingApi::getDiscardedResponseCount() const {
  std::lock_guard lock(mutex_);
  return discardedCount_;
}

void BlockingApi::setTimeout(std::int32_t timeoutMs) {
  std::lock_guard lock(mutex_);
  timeoutMs_ = timeoutMs;
}

void BlockingApi::notifyResponseReceived() {
  std::lock_guard lock(mutex_);
  received_ = true;
  condition_.notify_one();
}

}  // namespace velmo
