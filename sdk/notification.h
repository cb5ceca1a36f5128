// Unsolicited adapter frames (transaction id 0): a non-owning view of one
// notification frame with one typed accessor per kind.
// Errors: nothing throws; an accessor returns nullptr when the notification is
// of another kind or the frame is too short for its record. Every length a
// record reports is capped to the bytes the frame actually holds, so a
// consumer that follows the record never reads past the frame.
// Threading: a Notification lives on the reader thread's stack for the length
// of one callback; it and every pointer it hands out die with that callback.
// Copy what you need to keep. The accessors write only this object's caches,
// so one Notification must not be shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "protocol/constants.h"
#include "protocol/enums.h"

namespace velmo {

// NOTIF_I3C_HJ: a target asks to join the bus.
struct I3cHotJoinData {
  std::array<std::uint8_t, 6> pid{};  // frame order
  std::uint8_t bcr = 0;
  std::uint8_t dcr = 0;
  std::uint8_t dynamicAddress = 0;
};

// NOTIF_I3C_IBI: an in-band interrupt, with its optional payload.
struct I3cIbiData {
  std::uint8_t address = 0;
  const std::uint8_t* payload = nullptr;  // points into the frame
  // Bytes readable at `payload`: the declared count capped to the frame.
  std::size_t payloadLength = 0;
  // The count as the adapter declared it (may exceed payloadLength).
  std::size_t declaredLength = 0;
};

// NOTIF_GPIO: an interrupt on a configured pin.
struct GpioInterruptData {
  std::uint8_t pinNumber = 0;  // a GpioPinNumber value
  GpioTriggerType triggeredEdge{};
  GpioLogicLevel logicLevel{};
};

// NOTIF_UART: bytes received on the UART.
struct UartRxData {
  const std::uint8_t* data = nullptr;  // points into the frame
  // Bytes readable at `data`: the declared count capped to the frame.
  std::size_t length = 0;
  // The count as the adapter declared it (may exceed length).
  std::size_t declaredLength = 0;
};

// NOTIF_I3C_CONNECTOR_EVENT: something was plugged into or out of a connector.
struct I3cConnectorEventData {
  I3cConnectorPort port{};
  I3cConnectorEvent event{};
  I3cConnectorType connectorType{};
};

// NOTIF_I3C_TARGET_BUS_EVENT: a controller accessed the emulated I3C target.
// Only write and read transfers carry a memory address and a payload.
struct I3cTargetBusEventData {
  I3cTargetBusEventKind kind{};
  std::uint16_t status = 0;
  std::uint8_t targetAddress = 0;
  std::uint16_t memoryAddress = 0;
  const std::uint8_t* payload = nullptr;  // points into the frame
  std::size_t payloadLength = 0;          // capped to the frame
};

// NOTIF_I2C_TARGET_BUS_EVENT: a controller accessed the emulated I2C target.
// The frame reports the transfer size only; the bytes stay in target memory.
struct I2cTargetBusEventData {
  std::uint8_t event = 0;
  std::uint8_t targetAddress = 0;
  std::uint16_t memoryAddress = 0;
  std::uint16_t payloadLength = 0;
};

// NOTIF_SPI_TARGET_BUS_EVENT: a controller accessed the emulated SPI target.
struct SpiTargetBusEventData {
  std::uint8_t event = 0;
  std::uint8_t chipSelect = 0;
  std::uint16_t memoryAddress = 0;
  std::uint16_t payloadLength = 0;
};

// Smallest frame (header included) that carries the record of `kind`;
// 0 for NOTIF_UNKNOWN, which has no record.
std::size_t minimumNotificationLength(NotificationType kind);

class Notification {
 public:
  // A view over `frame`, classified by its command identifier. The frame must
  // outlive the view. Frames shorter than the 6-byte header are NOTIF_UNKNOWN.
  explicit Notification(std::span<const std::uint8_t> frameBytes);
  // A view of an explicitly given kind (no classification).
  Notification(NotificationType notificationKind, std::span<const std::uint8_t> frameBytes);

  NotificationType kind;
  const std::uint8_t* frame;
  std::size_t frameLength;

  std::span<const std::uint8_t> bytes() const { return {frame, frameLength}; }

  // Each returns the record decoded afresh from the frame, or nullptr when the
  // kind differs or the frame is shorter than minimumNotificationLength(kind).
  // Non-blocking; runs on the calling thread.
  const I3cHotJoinData* i3cHotJoin() const;
  const I3cIbiData* i3cIbi() const;
  const GpioInterruptData* gpio() const;
  const UartRxData* uartRx() const;
  const I3cConnectorEventData* i3cConnectorEvent() const;
  const I3cTargetBusEventData* i3cTargetBusEvent() const;
  const I2cTargetBusEventData* i2cTargetBusEvent() const;
  const SpiTargetBusEventData* spiTargetBusEvent() const;

 private:
  bool carries(NotificationType wanted) const;

  // Decoded records; the accessors are const views, so they fill these.
  mutable I3cHotJoinData hotJoin_{};
  mutable I3cIbiData ibi_{};
  mutable GpioInterruptData gpio_{};
  mutable UartRxData uartRx_{};
  mutable I3cConnectorEventData connectorEvent_{};
  mutable I3cTargetBusEventData i3cTargetBusEvent_{};
  mutable I2cTargetBusEventData i2cTargetBusEvent_{};
  mutable SpiTargetBusEventData spiTargetBusEvent_{};
};

// Receives every notification; called on the reader thread.
using NotificationCallback = std::function<void(const Notification&)>;

}  // namespace velmo
