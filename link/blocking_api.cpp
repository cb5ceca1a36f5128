#include "link/blocking_api.h"

#include <chrono>

namespace velmo {

BlockingApi::BlockingApi(std::int32_t timeoutMs) : timeoutMs_(timeoutMs) {}

void BlockingApi::setExpectedId(TransactionId id) {
  std::lock_guard lock(mutex_);
  expectedId_ = id;
}

bool BlockingApi::execute(std::function<bool()> send) {
  bool sent = false;
  if (send) {
    {
      // Armed before sending, so a response that overtakes the wait is kept.
      std::lock_guard lock(mutex_);
      received_ = false;
      armed_ = true;
    }
    sent = send();
  }
  if (sent) return waitForResponse();

  std::lock_guard lock(mutex_);
  armed_ = false;
  expectedId_ = 0;
  return false;
}

bool BlockingApi::waitForResponse() {
  std::unique_lock lock(mutex_);
  bool result = true;
  if (timeoutMs_ == kWaitForever) {
    condition_.wait(lock, [this] { return received_; });
  } else {
    // Steady clock: a wall-clock change must neither shorten nor stretch the
    // wait. Any other negative timeout gives a deadline already past.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    result = condition_.wait_until(lock, deadline, [this] { return received_; });
  }
  received_ = false;
  armed_ = false;
  expectedId_ = 0;
  return result;
}

bool BlockingApi::offerResponse(TransactionId id, const std::function<void()>& action) {
  std::lock_guard lock(mutex_);
  if (!armed_ || id == 0 || id != expectedId_ || !action) {
    ++discardedCount_;
    return false;
  }
  action();
  received_ = true;
  // Cleared now so that a duplicate of this response cannot match before the
  // waiter has disarmed.
  expectedId_ = 0;
  condition_.notify_one();
  return true;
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
