// Notification objects handed to Python callbacks, and the glue that
// delivers SDK notifications to a facade's CallbackSlot.
//
// Errors: nothing here throws into the SDK. A failing callback (or a failure
// to build its argument) is logged through the Python logger
// "rirevovozo.backend" and delivery goes on with the next notification.
// Threading: the forwarder and drop reporter run on the SDK's notification
// delivery thread and take the interpreter lock themselves (through the
// slot); the filter runs on the reader thread and never touches Python.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include <Python.h>
#include <nanobind/nanobind.h>

#include "common/byte_buffer.h"
#include "python/callback_slot.h"
#include "sdk/notification.h"

namespace rirevovozo {

// Python-side notification classes. They copy everything they show, since the
// SDK's view dies with the callback. Integer fields are plain numbers.
struct Notification {
  Notification() = default;
  Notification(const Notification&) = default;
  Notification(Notification&&) = default;
  Notification& operator=(const Notification&) = default;
  Notification& operator=(Notification&&) = default;
  virtual ~Notification() = default;

  velmo::ByteBuffer payload;  // the whole frame, header included
};

struct I3cHotJoinNotification : Notification {
  std::array<std::uint8_t, 6> pid{};
  std::uint8_t bcr = 0;
  std::uint8_t dcr = 0;
  std::uint8_t dynamic_address = 0;
};

struct I3cIbiNotification : Notification {
  std::uint8_t address = 0;
  velmo::ByteBuffer ibi_payload;  // shown to Python as `payload`
};

struct I3cTargetBusEventNotification : Notification {
  std::uint32_t kind = 0;
  std::uint8_t target_address = 0;
  std::uint16_t memory_address = 0;
  velmo::ByteBuffer event_payload;  // shown to Python as `payload`
};

struct I2cTargetBusEventNotification : Notification {
  std::uint8_t event = 0;
  std::uint8_t target_address = 0;
  std::uint16_t memory_address = 0;
  std::uint16_t payload_length = 0;
};

struct SpiTargetBusEventNotification : Notification {
  std::uint8_t event = 0;
  std::uint8_t chip_select = 0;
  std::uint16_t memory_address = 0;
  std::uint16_t payload_length = 0;
};

struct I3cConnectorEventNotification : Notification {
  std::uint32_t port = 0;
  std::uint32_t event = 0;
  std::uint32_t connector_type = 0;
};

struct UartRxNotification : Notification {
  velmo::ByteBuffer data;
};

struct GpioInterruptNotification : Notification {
  std::uint8_t pin_number = 0;
  std::uint32_t triggered_edge = 0;
  std::uint32_t logic_level = 0;
};

struct UnknownNotification : Notification {};

// A new Python object of the class chosen by the notification's kind; a kind
// without a record, or a frame too short for it, gives UnknownNotification.
// Needs the interpreter lock; throws nanobind::python_error on allocation failure.
nanobind::object make_notification_object(const velmo::Notification& notification);

// The SDK callback bound to `slot`. The slot is shared so that a delivery in
// progress stays valid even if the facade is destroyed meanwhile.
velmo::NotificationCallback make_notification_forwarder(std::shared_ptr<CallbackSlot> slot);

// The SDK's "is a notification wanted" test bound to `slot`: only while a
// callback is stored, so notifications arriving without one are dropped at
// once, as they arrive.
std::function<bool()> make_notification_filter(std::shared_ptr<CallbackSlot> slot);

// The SDK's drop callback bound to `slot` (see CallbackSlot::reportDrops).
std::function<void(std::uint64_t, std::uint64_t)> make_drop_reporter(std::shared_ptr<CallbackSlot> slot);

}  // namespace rirevovozo
