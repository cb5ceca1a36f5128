// The blocking SDK when threads, disconnects, unplugs and slow notification
// callbacks meet: a waiting call ends promptly with SDK_ERROR_DISCONNECT
// instead of sitting out its timeout, and the reader keeps draining the
// device while notifications are being delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/velmo_sdk.h"
#include "tests/cpp/sdk/sdk_test_fixture.h"

namespace velmo::sdktest {
namespace {

using namespace std::chrono_literals;

constexpr CommandId kGpioNotification = 0x1481;

ByteBuffer gpioNotification(std::uint8_t pin) {
  ByteBuffer frame;
  wire::putU16(frame, 0);
  wire::putU16(frame, kGpioNotification);
  wire::putU16(frame, 0);
  wire::putBytes(frame, std::vector<std::uint8_t>{pin, 1, 1});
  return frame;
}

// Runs `work` on another thread after `delay`; joins on destruction.
class After {
 public:
  After(std::chrono::milliseconds delay, std::function<void()> work)
      : thread_([delay, work = std::move(work)] {
          std::this_thread::sleep_for(delay);
          work();
        }) {}
  ~After() { thread_.join(); }
  After(const After&) = delete;
  After& operator=(const After&) = delete;

 private:
  std::thread thread_;
};

// Calls here wait without limit: a call that is not woken hangs (and the test
// runner's timeout reports it) instead of passing by timing out.
class SdkThreadedWaitForever : public SdkTest {
 protected:
  std::int32_t timeoutMs() const override { return -1; }
};

TEST_F(SdkThreadedWaitForever, DisconnectFromAnotherThreadEndsTheWaitingCall) {
  ignore(cmd::I2C_DEINIT);
  After disconnect(50ms, [this] { sdk_->disconnect(); });
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SDK_ERROR_DISCONNECT);
}

TEST_F(SdkThreadedWaitForever, InterruptEndsTheWaitingCallAndThenConnectLetsCallsThrough) {
  ignore(cmd::I2C_DEINIT);
  {
    After interrupt(50ms, [this] { sdk_->interruptCalls(); });
    EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SDK_ERROR_DISCONNECT);
  }
  // Interrupted calls stay refused, without traffic, until the next connect.
  EXPECT_EQ(sdk_->i2cDeinit(1), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(requests().size(), 1u);
  ASSERT_TRUE(sdk_->connect(kAdapterPath));
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->i2cDeinit(1), StatusCode::SUCCESS);
}

TEST_F(SdkThreadedWaitForever, UnplugWhileWaitingEndsTheCallAndLaterCallsFailAtOnce) {
  ignore(cmd::I2C_DEINIT);
  {
    After unplug(50ms, [this] { device_.unplug(); });
    EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SDK_ERROR_DISCONNECT);
  }
  const auto start = std::chrono::steady_clock::now();
  ByteBuffer out;
  EXPECT_EQ(sdk_->i2cRead(0, 0x50, {}, 4, out, false), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk_->gpioDisableInterrupt(GpioPinNumber::PIN_1), StatusCode::SDK_ERROR_DISCONNECT);
  // "At once": well below any response timeout, though the exact figure is
  // the machine's.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  sdk_->disconnect();
}

TEST_F(SdkThreadedWaitForever, BlockingCallFromTheNotificationCallbackIsAnswered) {
  std::atomic<int> status{-1};
  // Assigned before anything is posted, so the delivery thread sees it.
  sdk_->notificationCallback = [&](const Notification&) { status = static_cast<int>(sdk_->i2cDeinit(1)); };
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  ASSERT_TRUE(adapter_->pushFrame(gpioNotification(2)));
  ASSERT_TRUE(waitUntil([&] { return status != -1; }));
  EXPECT_EQ(status, static_cast<int>(StatusCode::SUCCESS));
  sdk_->disconnect();
}

TEST_F(SdkTest, SlowNotificationCallbackLosesNothing) {
  // The adapter sends 60 notifications, one every 2 ms, while the callback
  // spends half a second on the first: the host's input queue holds only 30
  // reports, so a reader stuck in the callback would lose about half.
  std::atomic<int> delivered{0};
  std::vector<std::uint8_t> pins;
  std::mutex pinsMutex;
  sdk_->notificationCallback = [&](const Notification& notification) {
    if (delivered++ == 0) std::this_thread::sleep_for(500ms);
    std::lock_guard lock(pinsMutex);
    pins.push_back(notification.gpio() ? notification.gpio()->pinNumber : 0xFF);
  };
  constexpr int kNotifications = 60;
  for (int i = 0; i < kNotifications; ++i) {
    const ByteBuffer frame = gpioNotification(static_cast<std::uint8_t>(i));
    const auto report = ScriptedAdapter::cutIntoReports(frame, 64).front();
    ASSERT_EQ(vusb_queue_input_report(device_.id(), report.data(), report.size()), 0);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(waitUntil([&] { return delivered == kNotifications; }));
  EXPECT_EQ(device_.stats().input_reports_dropped, 0u);
  EXPECT_EQ(sdk_->getDroppedNotificationCount(), 0u);
  std::lock_guard lock(pinsMutex);
  for (int i = 0; i < kNotifications; ++i) EXPECT_EQ(pins[static_cast<std::size_t>(i)], i);
}

TEST_F(SdkTest, NotificationsBeyondTheQueueBoundAreCountedAndReported) {
  std::atomic<bool> hold{true};
  std::atomic<int> delivered{0};
  std::atomic<std::uint64_t> reported{0};
  sdk_->notificationCallback = [&](const Notification&) {
    ++delivered;
    while (hold) std::this_thread::sleep_for(1ms);
  };
  sdk_->notificationDropCallback = [&](std::uint64_t fresh, std::uint64_t) { reported += fresh; };
  constexpr int kSent = 1100;
  // The first one is held in the callback before the others arrive.
  ASSERT_TRUE(adapter_->pushFrame(gpioNotification(1)));
  ASSERT_TRUE(waitUntil([&] { return delivered == 1; }));
  for (int i = 1; i < kSent; ++i) ASSERT_TRUE(adapter_->pushFrame(gpioNotification(1)));
  ASSERT_TRUE(waitUntil([&] { return sdk_->getDroppedNotificationCount() + 1024 + 1 >= kSent; }));
  hold = false;
  ASSERT_TRUE(waitUntil([&] { return reported == sdk_->getDroppedNotificationCount(); }));
  EXPECT_EQ(sdk_->getDroppedNotificationCount(), static_cast<std::uint64_t>(kSent - 1024 - 1));
  ASSERT_TRUE(waitUntil([&] { return delivered == 1024 + 1; }));
  EXPECT_EQ(sdk_->getDiscardedResponseCount(), 0u);
}

}  // namespace
}  // namespace velmo::sdktest
