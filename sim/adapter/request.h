// Reading one request frame and building its answer, for the virtual adapter.
// RequestReader never reads past the frame: a field that does not fit marks
// the reader failed and yields zeros, so a handler checks ok() once at the end
// and answers FW_INVALID_PARAMETER. Outbox collects what one command makes the
// adapter send: its response, notifications and bulk IN data, in order.
// Errors: none thrown. Threading: plain values, used under the adapter's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_buffer.h"
#include "common/byte_order.h"
#include "protocol/frame.h"
#include "protocol/status_code.h"

namespace vadapter {

using velmo::ByteBuffer;
using velmo::CommandId;
using velmo::StatusCode;

class RequestReader {
 public:
  // Starts after the 4-byte request header (id, code, group).
  explicit RequestReader(std::span<const std::uint8_t> frame) : frame_(frame), pos_(4) {}

  std::uint8_t u8() {
    if (!take(1)) return 0;
    return frame_[pos_ - 1];
  }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    return velmo::wire::getU16(frame_, pos_ - 2);
  }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    return velmo::wire::getU32(frame_, pos_ - 4);
  }
  // The next n bytes; empty (and failed) when fewer remain.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!take(n)) return {};
    return frame_.subspan(pos_ - n, n);
  }
  std::span<const std::uint8_t> rest() {
    const auto tail = frame_.subspan(pos_);
    pos_ = frame_.size();
    return tail;
  }
  std::size_t remaining() const { return frame_.size() - pos_; }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

 private:
  bool take(std::size_t n) {
    if (!ok_ || n > frame_.size() - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  std::span<const std::uint8_t> frame_;
  std::size_t pos_;
  bool ok_ = true;
};

// The answer of one command: status and the result block after the header.
struct Reply {
  StatusCode status = StatusCode::SUCCESS;
  ByteBuffer payload;
  // The command is completed later (a bulk write waits for its data) or is
  // not answered at all (reset, boot mode).
  bool silent = false;

  static Reply ok(ByteBuffer payload = {}) { return {StatusCode::SUCCESS, std::move(payload), false}; }
  static Reply error(StatusCode status, ByteBuffer payload = {}) { return {status, std::move(payload), false}; }
  static Reply none() { return {StatusCode::SUCCESS, {}, true}; }
};

// A response or notification frame: id, command identifier, status, payload.
inline ByteBuffer makeFrame(velmo::TransactionId id, CommandId command, StatusCode status,
                            std::span<const std::uint8_t> payload) {
  ByteBuffer frame;
  frame.reserve(velmo::kResponseHeaderSize + payload.size());
  velmo::wire::putU16(frame, id);
  velmo::wire::putU16(frame, command);
  velmo::wire::putU16(frame, static_cast<std::uint16_t>(status));
  velmo::wire::putBytes(frame, payload);
  return frame;
}

// The command identifier that carries a notification of `kind`.
constexpr CommandId notificationCode(velmo::NotificationType kind) {
  for (const auto& route : velmo::kNotificationRoutes) {
    if (route.kind == kind) return route.id;
  }
  return 0;
}

inline ByteBuffer makeNotification(CommandId kind, StatusCode status, std::span<const std::uint8_t> payload) {
  return makeFrame(velmo::NOTIFICATION_ID, kind, status, payload);
}

// Everything one command (or one control call) makes the adapter send.
struct Outbox {
  std::vector<ByteBuffer> frames;  // HID frames, in sending order
  ByteBuffer bulkIn;               // bytes queued on the bulk IN endpoint before the frames
  bool reenumerate = false;        // unplug and plug in again after sending
  // How long the command's transfer takes on its bus (I2C, SPI, I3C) at
  // the configured clock.
  std::chrono::nanoseconds busTime{0};
};

}  // namespace vadapter
