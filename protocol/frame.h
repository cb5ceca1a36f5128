// Request/response frame layout: the 6-byte response header, the fixed-size
// result blocks that follow it, and the notification routing table.
// The packed structs document the wire layout and feed the ABI probe; all
// decoding goes through common/byte_order.h, never through these structs.
// Errors: none; readers return defaults for short frames. Threading: pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/constants.h"
#include "protocol/status_code.h"

namespace velmo {

#pragma pack(push, 1)
struct CommandResponseHeader {
  std::uint16_t transactionId;
  std::uint16_t code;
  std::uint16_t status;
};
struct I2cTransferParameters {
  std::uint8_t reserved[3];
};
struct I2cScanBusParameters {
  std::uint8_t reserved;
  std::uint8_t count7bit;
  std::uint8_t count10bit;
};
struct SpiTransferResponseParameters {
  std::uint16_t receivedLength;
};
struct UsbConfigResponseParameters {
  std::uint8_t webUsbEnabled;
  std::uint8_t cdcEnabled;
  std::uint8_t cdcMode;
};
struct GetAnalogMeasurementsParameters {
  std::uint16_t values[6];
};
struct I3cCccTransferParameters {
  std::uint8_t reserved[3];
  std::uint8_t dataLength;
};
struct I3cTransferResponseParameters {
  std::uint8_t reserved[2];
  std::uint16_t dataLength;
};
struct I3cTableHeaderParameters {
  std::uint8_t entryCount;
};
struct I3cTargetMemoryParameters {
  std::uint16_t dataLength;
};
struct I2cTargetInitResponseParameters {
  std::uint8_t busId;
  std::uint32_t memorySize;
};
struct SpiTargetInitResponseParameters {
  std::uint32_t memorySize;
};
#pragma pack(pop)

inline constexpr std::size_t kResponseHeaderSize = sizeof(CommandResponseHeader);
static_assert(kResponseHeaderSize == 6);
static_assert(sizeof(I2cTargetInitResponseParameters) == 5);
static_assert(sizeof(GetAnalogMeasurementsParameters) == 12);

// Field readers over a received frame (0 when the frame is too short).
inline TransactionId frameTransactionId(std::span<const std::uint8_t> frame) { return wire::getU16(frame, 0); }
inline CommandId frameCommandId(std::span<const std::uint8_t> frame) { return wire::getU16(frame, 2); }
inline std::uint16_t frameStatus(std::span<const std::uint8_t> frame) { return wire::getU16(frame, 4); }

// Starts a request frame: id (little-endian), command code, group.
inline ByteBuffer beginRequest(TransactionId id, Command command) {
  ByteBuffer frame;
  frame.reserve(16);
  wire::putU16(frame, id);
  frame.push_back(command.code);
  frame.push_back(command.group);
  return frame;
}

struct NotificationRoute {
  CommandId id;
  NotificationType kind;
  // What traces call it: the kind's constant name.
  std::string_view name;
};

// Notification kinds by the command identifier of an id-0 frame.
inline constexpr std::array kNotificationRoutes = {
    NotificationRoute{0x1982, NotificationType::NOTIF_I3C_HJ, "NOTIF_I3C_HJ"},
    NotificationRoute{0x1981, NotificationType::NOTIF_I3C_IBI, "NOTIF_I3C_IBI"},
    NotificationRoute{0x1481, NotificationType::NOTIF_GPIO, "NOTIF_GPIO"},
    NotificationRoute{0x1081, NotificationType::NOTIF_UART, "NOTIF_UART"},
    NotificationRoute{0x0481, NotificationType::NOTIF_I3C_CONNECTOR_EVENT, "NOTIF_I3C_CONNECTOR_EVENT"},
    NotificationRoute{0x0A81, NotificationType::NOTIF_I2C_TARGET_BUS_EVENT, "NOTIF_I2C_TARGET_BUS_EVENT"},
    NotificationRoute{0x0E81, NotificationType::NOTIF_SPI_TARGET_BUS_EVENT, "NOTIF_SPI_TARGET_BUS_EVENT"},
    NotificationRoute{0x1A81, NotificationType::NOTIF_I3C_TARGET_BUS_EVENT, "NOTIF_I3C_TARGET_BUS_EVENT"},
};

constexpr NotificationType classifyNotification(CommandId id) {
  for (const auto& route : kNotificationRoutes) {
    if (route.id == id) return route.kind;
  }
  return NotificationType::NOTIF_UNKNOWN;
}

// What a trace shows of a frame besides its bytes: the command's name (for
// an id-0 frame from the adapter, the notification kind's) and, for a
// response, the status name. A value that names nothing, and anything a
// frame is too short to hold, is left empty.
struct FrameNames {
  std::string_view command;
  std::string_view status;
};

inline FrameNames describeFrame(std::span<const std::uint8_t> frame, bool fromAdapter) {
  FrameNames names;
  if (frame.size() < 4) return names;
  const CommandId command = frameCommandId(frame);
  if (!fromAdapter) {
    names.command = commandName(command);
    return names;
  }
  if (frameTransactionId(frame) == NOTIFICATION_ID) {
    for (const auto& route : kNotificationRoutes) {
      if (route.id == command) names.command = route.name;
    }
    return names;
  }
  names.command = commandName(command);
  if (frame.size() >= kResponseHeaderSize) names.status = statusName(frameStatus(frame));
  return names;
}

}  // namespace velmo
