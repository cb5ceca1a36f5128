// Notification objects handed to Python callbacks, and the slot that holds a
// facade's callback and delivers notifications to it from the reader thread.
//
// Errors: nothing here throws into the SDK. A failing callback (or a failure
// to build its argument) is logged through the Python logger
// "rirevovozo.backend" and delivery goes on with the next notification.
// Threading: NotificationSlot::deliver and reportDrops run on the SDK's
// notification delivery thread and take the interpreter lock themselves;
// every other member function is called with the interpreter lock held. Lock
// order is always interpreter lock, then the slot mutex, and the mutex is
// never held while Python code runs.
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

// Writes `text` through logging.getLogger("rirevovozo.backend").exception,
// attaching `exception` (may be null) as the record's exc_info. Never throws.
// Needs the interpreter lock.
void log_backend_exception(const char* text, nanobind::handle exception) noexcept;

// One callback slot: a strong reference to a Python object, or empty.
class NotificationSlot {
 public:
  NotificationSlot() = default;
  NotificationSlot(const NotificationSlot&) = delete;
  NotificationSlot& operator=(const NotificationSlot&) = delete;

  // Replaces the callback (None switches delivery off); the previous object
  // is released after the mutex is dropped, since that may run Python code.
  void store(nanobind::object callback);
  // Removes and returns the callback, leaving the slot empty.
  nanobind::object take();
  // Whether a callback other than None is stored. Any thread; needs no lock.
  bool hasCallback() const noexcept { return hasCallback_.load(std::memory_order_acquire); }
  // Reports the held object to the cycle collector.
  int traverse(visitproc visit, void* arg) const;

  // Delivers one notification: builds its Python object and calls the stored
  // callback. Runs on the reader thread; blocks while it waits for the
  // interpreter lock and while the callback runs. Never throws.
  void deliver(const velmo::Notification& notification);
  // True on the thread that is inside deliver() of this slot, i.e. when
  // called from its own callback.
  bool deliveringOnThisThread() const noexcept;

  // Notifications were dropped because the callback fell behind: the first
  // time, logs a warning on "rirevovozo.backend" (later drops are only
  // counted). Runs on the delivery thread; takes the interpreter lock.
  // Never throws.
  void reportDrops(std::uint64_t totalDropped) noexcept;

 private:
  nanobind::object load() const;

  mutable std::mutex mutex_;
  nanobind::object callback_;
  std::atomic<bool> dropsLogged_{false};
  // Mirrors "callback_ is set and not None" for the reader thread.
  std::atomic<bool> hasCallback_{false};
};

// The SDK callback bound to `slot`. The slot is shared so that a delivery in
// progress stays valid even if the facade is destroyed meanwhile.
velmo::NotificationCallback make_notification_forwarder(std::shared_ptr<NotificationSlot> slot);

// The SDK's "is a notification wanted" test bound to `slot`: only while a
// callback is stored, so notifications arriving without one are dropped at
// once, as they arrive.
std::function<bool()> make_notification_filter(std::shared_ptr<NotificationSlot> slot);

// The SDK's drop callback bound to `slot` (see NotificationSlot::reportDrops).
std::function<void(std::uint64_t, std::uint64_t)> make_drop_reporter(std::shared_ptr<NotificationSlot> slot);

}  // namespace rirevovozo
