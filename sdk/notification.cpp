/*
 * Wraps one notification frame without copying it: the constructors keep only the span's data
 * pointer and size, so the caller's bytes must outlive the Notification and any payload pointer
 * taken from it. The kind comes from the frame's command id, and frames shorter than the header
 * become NOTIF_UNKNOWN. Each typed accessor first checks the kind and the per-kind minimum length,
 * then decodes the fixed fields into a member record and returns its address. Variable payloads
 * are not copied; records point into the frame, clipped to the bytes actually present. Repeated
 * calls decode into the same record again.
 */
#include "sdk/notification.h"

#include <algorithm>

#include "common/byte_order.h"
#include "protocol/frame.h"

namespace velmo {

namespace {

struct MinimumLength {
  NotificationType kind;
  std::size_t bytes;
};

// Header (6 bytes) plus the fixed fields of each record.
constexpr std::array kMinimumLengths = {
    MinimumLength{NotificationType::NOTIF_I3C_HJ, 15},
    MinimumLength{NotificationType::NOTIF_I3C_IBI, 8},
    MinimumLength{NotificationType::NOTIF_GPIO, 9},
    MinimumLength{NotificationType::NOTIF_UART, 8},
    MinimumLength{NotificationType::NOTIF_I3C_CONNECTOR_EVENT, 9},
    MinimumLength{NotificationType::NOTIF_I2C_TARGET_BUS_EVENT, 12},
    MinimumLength{NotificationType::NOTIF_SPI_TARGET_BUS_EVENT, 12},
    MinimumLength{NotificationType::NOTIF_I3C_TARGET_BUS_EVENT, 12},
};

// Where a variable payload starts, and how many of its declared bytes the
// frame really holds.
struct TrailingBytes {
  const std::uint8_t* data;
  std::size_t length;
};

TrailingBytes trailingBytes(std::span<const std::uint8_t> frame, std::size_t offset, std::size_t declared) {
  // An offset at or past the end gives a null pointer and length 0. Example: an 8-byte IBI frame
  // declaring 5 bytes yields {nullptr, 0}.
  if (offset >= frame.size()) return {nullptr, 0};
  // The declared length is clipped to what the frame holds. Example: a 10-byte frame, offset 8 and
  // a declared 5 give length 2.
  return {frame.data() + offset, std::min(declared, frame.size() - offset)};
}

NotificationType classify(std::span<const std::uint8_t> frame) {
  // Frames shorter than the header are classified as unknown before frameCommandId reads them.
  if (frame.size() < kResponseHeaderSize) return NotificationType::NOTIF_UNKNOWN;
  return classifyNotification(frameCommandId(frame));
}

constexpr std::size_t kIbiPayloadOffset = 8;
constexpr std::size_t kUartDataOffset = 8;
constexpr std::size_t kI3cTargetPayloadOffset = 12;

}  // namespace

std::size_t minimumNotificationLength(NotificationType kind) {
  for (const auto& entry : kMinimumLengths) {
    if (entry.kind == kind) return entry.bytes;
  }
  // Kinds missing from the table, NOTIF_UNKNOWN among them, get a minimum of 0, so carries then
  // tests only the kind.
  return 0;
}

Notification::Notification(std::span<const std::uint8_t> frameBytes) : Notification(classify(frameBytes), frameBytes) {}

Notification::Notification(NotificationType notificationKind, std::span<const std::uint8_t> frameBytes)
    : kind(notificationKind), frame(frameBytes.data()), frameLength(frameBytes.size()) {}

// Both tests must pass: a frame of the wanted kind that is too short for its fixed fields makes
// every accessor return nullptr.
bool Notification::carries(NotificationType wanted) const {
  return kind == wanted && frameLength >= minimumNotificationLength(wanted);
}

const I3cHotJoinData* Notification::i3cHotJoin() const {
  if (!carries(NotificationType::NOTIF_I3C_HJ)) return nullptr;
  const auto in = bytes();
  // The PID starts at byte 6, and BCR, DCR and the dynamic address follow at 12 to 14, which is
  // why the hot-join minimum is 15.
  std::copy_n(in.begin() + 6, hotJoin_.pid.size(), hotJoin_.pid.begin());
  hotJoin_.bcr = wire::getU8(in, 12);
  hotJoin_.dcr = wire::getU8(in, 13);
  hotJoin_.dynamicAddress = wire::getU8(in, 14);
  return &hotJoin_;
}

const I3cIbiData* Notification::i3cIbi() const {
  if (!carries(NotificationType::NOTIF_I3C_IBI)) return nullptr;
  const auto in = bytes();
  ibi_.address = wire::getU8(in, 6);
  ibi_.declaredLength = wire::getU8(in, 7);
  // The length byte at 7 is only what the target declared. payloadLength is what the frame really
  // holds and can be smaller.
  const auto payload = trailingBytes(in, kIbiPayloadOffset, ibi_.declaredLength);
  ibi_.payload = payload.data;
  ibi_.payloadLength = payload.length;
  return &ibi_;
}

const GpioInterruptData* Notification::gpio() const {
  if (!carries(NotificationType::NOTIF_GPIO)) return nullptr;
  const auto in = bytes();
  gpio_.pinNumber = wire::getU8(in, 6);
  gpio_.triggeredEdge = static_cast<GpioTriggerType>(wire::getU8(in, 7));
  gpio_.logicLevel = static_cast<GpioLogicLevel>(wire::getU8(in, 8));
  return &gpio_;
}

const UartRxData* Notification::uartRx() const {
  if (!carries(NotificationType::NOTIF_UART)) return nullptr;
  const auto in = bytes();
  // UART uses a 16-bit declared length at 6, clipped against the frame like the IBI payload.
  uartRx_.declaredLength = wire::getU16(in, 6);
  const auto data = trailingBytes(in, kUartDataOffset, uartRx_.declaredLength);
  uartRx_.data = data.data;
  uartRx_.length = data.length;
  return &uartRx_;
}

const I3cConnectorEventData* Notification::i3cConnectorEvent() const {
  if (!carries(NotificationType::NOTIF_I3C_CONNECTOR_EVENT)) return nullptr;
  const auto in = bytes();
  connectorEvent_.port = static_cast<I3cConnectorPort>(wire::getU8(in, 6));
  connectorEvent_.event = static_cast<I3cConnectorEvent>(wire::getU8(in, 7));
  connectorEvent_.connectorType = static_cast<I3cConnectorType>(wire::getU8(in, 8));
  return &connectorEvent_;
}

const I3cTargetBusEventData* Notification::i3cTargetBusEvent() const {
  if (!carries(NotificationType::NOTIF_I3C_TARGET_BUS_EVENT)) return nullptr;
  const auto in = bytes();
  auto& record = i3cTargetBusEvent_;
  record.kind = static_cast<I3cTargetBusEventKind>(wire::getU8(in, 6));
  // The status comes from the frame header through frameStatus, not from the event record.
  record.status = frameStatus(in);
  record.targetAddress = wire::getU8(in, 7);
  // Only read and write transfers carry a memory address at 8 and a u16 payload length at 10, with
  // the data from 12.
  const bool isTransfer =
      record.kind == I3cTargetBusEventKind::WRITE_TRANSFER || record.kind == I3cTargetBusEventKind::READ_TRANSFER;
  if (isTransfer) {
    record.memoryAddress = wire::getU16(in, 8);
    const auto payload = trailingBytes(in, kI3cTargetPayloadOffset, wire::getU16(in, 10));
    record.payload = payload.data;
    record.payloadLength = payload.length;
  } else {
    // CCC and address-change events reuse those bytes for something else.
    record.memoryAddress = 0;
    record.payload = nullptr;
    record.payloadLength = 0;
  }
  return &record;
}

const I2cTargetBusEventData* Notification::i2cTargetBusEvent() const {
  if (!carries(NotificationType::NOTIF_I2C_TARGET_BUS_EVENT)) return nullptr;
  const auto in = bytes();
  i2cTargetBusEvent_.event = wire::getU8(in, 6);
  i2cTargetBusEvent_.targetAddress = wire::getU8(in, 7);
  // These records keep the declared payload length as it is, without a data pointer and without
  // clipping it against the frame.
  i2cTargetBusEvent_.memoryAddress = wire::getU16(in, 8);
  i2cTargetBusEvent_.payloadLength = wire::getU16(in, 10);
  return &i2cTargetBusEvent_;
}

const SpiTargetBusEventData* Notification::spiTargetBusEvent() const {
  if (!carries(NotificationType::NOTIF_SPI_TARGET_BUS_EVENT)) return nullptr;
  const auto in = bytes();
  spiTargetBusEvent_.event = wire::getU8(in, 6);
  spiTargetBusEvent_.chipSelect = wire::getU8(in, 7);
  spiTargetBusEvent_.memoryAddress = wire::getU16(in, 8);
  spiTargetBusEvent_.payloadLength = wire::getU16(in, 10);
  return &spiTargetBusEvent_;
}

}  // namespace velmo
