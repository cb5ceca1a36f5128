// A real VelmoSDK connected to a scripted adapter on the virtual USB layer.
// Each test lists the requests it expects and the frames the adapter answers
// with; TearDown checks that every expectation was consumed and that nothing
// unexpected was sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/status_code.h"
#include "sdk/velmo_sdk.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.h"
#include "sim/usb/virtual_usb.hpp"
#include "tests/cpp/wait_until.h"

namespace velmo::sdktest {

using testsupport::waitUntil;

using vusb::ScriptedAdapter;
using Expectation = ScriptedAdapter::Expectation;

// Short, so the few tests that wait for a timeout stay fast.
inline constexpr std::int32_t kTimeoutMs = 200;
inline constexpr char kAdapterPath[] = "vusb-sdk-adapter";

inline std::uint16_t wireStatus(StatusCode status) { return static_cast<std::uint16_t>(status); }

// A response frame; bytes 0-1 are replaced by the request's id when sent with
// replyEchoId, or carry `id` when sent literally.
inline ByteBuffer responseFrame(Command command, StatusCode status, std::initializer_list<std::uint8_t> body = {},
                                TransactionId id = 0) {
  ByteBuffer frame;
  frame.reserve(6 + body.size());
  wire::putU16(frame, id);
  wire::putU8(frame, command.code);
  wire::putU8(frame, command.group);
  wire::putU16(frame, static_cast<std::uint16_t>(status));
  wire::putBytes(frame, {body.begin(), body.size()});
  return frame;
}

// A response frame padded with counting bytes up to `length` (or cut to it).
inline ByteBuffer responseOfLength(Command command, StatusCode status, std::initializer_list<std::uint8_t> body,
                                   std::size_t length) {
  ByteBuffer frame = responseFrame(command, status, body);
  while (frame.size() < length) frame.push_back(static_cast<std::uint8_t>(frame.size()));
  frame.resize(length);
  return frame;
}

// Matches a request by everything after its transaction id.
inline Expectation requestBody(std::vector<std::uint8_t> bodyAfterId) {
  std::string text = "request body";
  for (const auto byte : bodyAfterId) text += " " + std::to_string(byte);
  return Expectation::matching(text, [body = std::move(bodyAfterId)](const ScriptedAdapter::Bytes& request) {
    return request.size() == body.size() + 2 && std::equal(body.begin(), body.end(), request.begin() + 2);
  });
}

inline TransactionId requestId(const ScriptedAdapter::Bytes& request) {
  return static_cast<TransactionId>(request.at(0) | (request.at(1) << 8));
}

// Copies what the reader thread delivers so the test thread can look at it.
class NotificationRecorder {
 public:
  struct Seen {
    NotificationType kind;
    ByteBuffer frame;
    bool hadGpioRecord;
    std::uint8_t gpioPin;
  };

  NotificationCallback callback() {
    return [this](const Notification& notification) {
      const auto* gpio = notification.gpio();
      std::lock_guard lock(mutex_);
      seen_.push_back(Seen{notification.kind,
                           ByteBuffer(notification.frame, notification.frame + notification.frameLength),
                           gpio != nullptr, gpio ? gpio->pinNumber : std::uint8_t{0}});
      changed_.notify_all();
    };
  }

  // Waits for the count-th notification; false if it does not come.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= count; });
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vusb_reset();
    vusb::DeviceSpec spec;
    spec.vendorId = 0x1209;
    spec.productId = 0x0001;  // the 64-byte-report model
    spec.path = kAdapterPath;
    spec.serialNumber = L"SDK-TEST-1";
    spec.reportSize = 64;
    if (withBulkInterface()) spec.usbInterfaces = vusb::hidAndVendorBulkInterfaces();
    device_ = vusb::VirtualDevice(spec);
    ASSERT_TRUE(device_);
    adapter_ = std::make_unique<ScriptedAdapter>(device_.id());
    ASSERT_TRUE(adapter_->attached());
    sdk_ = std::make_unique<VelmoSDK>(timeoutMs());
    sdk_->notificationCallback = recorder_.callback();
    ASSERT_TRUE(sdk_->connect(kAdapterPath));
  }

  void TearDown() override {
    sdk_.reset();
    if (adapter_) {
      EXPECT_TRUE(adapter_->allConsumed()) << adapter_->describe();
      EXPECT_TRUE(adapter_->unexpectedRequests().empty()) << adapter_->describe();
      adapter_.reset();
    }
    device_.unplug();
    vusb_reset();
  }

  virtual std::int32_t timeoutMs() const { return kTimeoutMs; }
  // Whether the adapter also offers the vendor bulk interface.
  virtual bool withBulkInterface() const { return false; }

  // Expects one request with the given command and answers with `reply`
  // carrying the request's id.
  void answer(Command command, ByteBuffer reply) {
    adapter_->expect(Expectation::command(command.id()).replyEchoId(std::move(reply)));
  }
  // Expects one request with the given command and never answers it.
  void ignore(Command command) { adapter_->expect(Expectation::command(command.id())); }

  std::vector<ScriptedAdapter::Bytes> requests() const { return adapter_->requests(); }

  // The whole last accepted response, read back through the public decoder.
  ByteBuffer lastResponse() const {
    ByteBuffer copy;
    sdk_->assignResponsePayload(0, SIZE_MAX, copy);
    return copy;
  }

  vusb::VirtualDevice device_;
  std::unique_ptr<ScriptedAdapter> adapter_;
  NotificationRecorder recorder_;
  std::unique_ptr<VelmoSDK> sdk_;
};

}  // namespace velmo::sdktest
