/*
 * Turns each velmo::Notification into a Python object of the matching subclass and connects
 * notification delivery to a CallbackSlot. makeTypedObject switches on the kind and copies the
 * decoded record into a plain struct. finish then stores the whole frame as payload and casts the
 * struct. make_notification_object falls back to UnknownNotification when no record was decoded.
 * The forwarder, filter and drop reporter share one slot, and bind_notifications registers the
 * base class and the subclasses that finish's casts need.
 */
#include "python/notifications.h"

#include <cstring>
#include <utility>

#include "link/frame_dispatcher.h"
#include "protocol/constants.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

// Copies the buffer into a new Python bytes object; an empty buffer gives empty bytes.
nb::bytes toBytes(const velmo::ByteBuffer& buffer) { return nb::bytes(buffer.data(), buffer.size()); }

velmo::ByteBuffer copyOf(const std::uint8_t* data, std::size_t length) {
  // A null pointer or a zero length gives an empty buffer, so the record's pointer is never read
  // when there is nothing to copy.
  if (data == nullptr || length == 0) return {};
  return velmo::ByteBuffer(data, data + length);
}

// Every object returned by this file passes through here, typed or unknown, so
// Notification.payload always holds the whole frame. The struct is moved into the cast, which
// needs its class registered by bind_notifications first.
template <typename T>
nb::object finish(T&& object, const velmo::Notification& notification) {
  const auto frame = notification.bytes();
  object.payload.assign(frame.begin(), frame.end());
  return nb::cast(std::forward<T>(object));
}

// The typed object for `notification`, or nullopt-like empty object when the
// SDK has no record for it (other kind, or too short).
nb::object makeTypedObject(const velmo::Notification& notification) {
  using velmo::NotificationType;
  switch (notification.kind) {
    case NotificationType::NOTIF_UART:
      // A null record leads through the break to the empty object, which makes
      // make_notification_object build an UnknownNotification instead.
      if (const auto* record = notification.uartRx()) {
        UartRxNotification object;
        // Copied into the struct's own buffer, so the Python object does not depend on the
        // record's memory.
        object.data = copyOf(record->data, record->length);
        return finish(std::move(object), notification);
      }
      break;
    case NotificationType::NOTIF_GPIO:
      if (const auto* record = notification.gpio()) {
        GpioInterruptNotification object;
        object.pin_number = record->pinNumber;
        // Enumeration fields are stored as their integer values, so Python reads plain ints here,
        // not enumeration members.
        object.triggered_edge = static_cast<std::uint32_t>(record->triggeredEdge);
        object.logic_level = static_cast<std::uint32_t>(record->logicLevel);
        return finish(std::move(object), notification);
      }
      break;
    case NotificationType::NOTIF_I3C_HJ:
      if (const auto* record = notification.i3cHotJoin()) {
        I3cHotJoinNotification object;
        // pid is assigned whole and later exposed as bytes of the same length.
        object.pid = record->pid;
        object.bcr = record->bcr;
        object.dcr = record->dcr;
        object.dynamic_address = record->dynamicAddress;
        return finish(std::move(object), notification);
      }
      break;
    case NotificationType::NOTIF_I3C_IBI:
      if (const auto* record = notification.i3cIbi()) {
        I3cIbiNotification object;
        object.address = record->address;
        // Kept apart from the frame copy that finish stores; the subclass's payload property
        // returns these bytes and shadows the base's.
        object.ibi_payload = copyOf(record->payload, record->payloadLength);
        return finish(std::move(object), notification);
      }
      break;
    case NotificationType::NOTIF_I3C_TARGET_BUS_EVENT:
      if (const auto* record = notification.i3cTargetBusEvent()) {
        I3cTargetBusEventNotification object;
        object.kind = static_cast<std::uint32_t>(record->kind);
        object.target_address = record->targetAddress;
        object.memory_address = record->memoryAddress;
        object.event_payload = copyOf(record->payload, record->payloadLength);
        return finish(std::move(object), notification);
      }
      break;
    case NotificationType::NOTIF_I2C_TARGET_BUS_EVENT:
      if (const auto* record = notification.i2cTargetBusEvent()) {
        I2cTargetBusEventNotification object;
        object.event = record->event;
        object.target_address = record->targetAddress;
        object.memory_address = record->memoryAddress;
        // Only the length is carried for I2C target events, whereas the I3C target event above
        // copies its bytes.
        object.payload_length = record->payloadLength;
        return finish(std::move(object), notification);
      }
      break;
    case NotificationType::NOTIF_SPI_TARGET_BUS_EVENT:
      if (const auto* record = notification.spiTargetBusEvent()) {
        SpiTargetBusEventNotification object;
        object.event = record->event;
        object.chip_select = record->chipSelect;
        object.memory_address = record->memoryAddress;
        object.payload_length = record->payloadLength;
        return finish(std::move(object), notification);
      }
      break;
    case NotificationType::NOTIF_I3C_CONNECTOR_EVENT:
      if (const auto* record = notification.i3cConnectorEvent()) {
        I3cConnectorEventNotification object;
        object.port = static_cast<std::uint32_t>(record->port);
        object.event = static_cast<std::uint32_t>(record->event);
        object.connector_type = static_cast<std::uint32_t>(record->connectorType);
        return finish(std::move(object), notification);
      }
      break;
    // An unknown kind reaches the empty object in the same way as a record that could not be
    // decoded.
    case NotificationType::NOTIF_UNKNOWN:
      break;
  }
  // A default nb::object is invalid; make_notification_object checks is_valid to pick the
  // fallback.
  return {};
}

}  // namespace

nb::object make_notification_object(const velmo::Notification& notification) {
  nb::object typed = makeTypedObject(notification);
  if (typed.is_valid()) return typed;
  // A GPIO frame too short for its record, for example, ends up here as an UnknownNotification
  // whose payload still holds its bytes.
  return finish(UnknownNotification{}, notification);
}

velmo::NotificationCallback make_notification_forwarder(std::shared_ptr<CallbackSlot> slot) {
  return [slot = std::move(slot)](const velmo::Notification& notification) {
    // Building the object inside the lambda leaves all Python object creation to the slot's
    // invoke.
    slot->invoke([&] { return make_notification_object(notification); });
  };
}

std::function<bool()> make_notification_filter(std::shared_ptr<CallbackSlot> slot) {
  // True only while the slot holds a callback; it reads no notification at all.
  return [slot = std::move(slot)] { return slot->hasCallback(); };
}

std::function<void(std::uint64_t, std::uint64_t)> make_drop_reporter(std::shared_ptr<CallbackSlot> slot) {
  // The first count is ignored; only the running total reaches reportDrops, along with the label
  // and the name of the getter it reports.
  return [slot = std::move(slot)](std::uint64_t, std::uint64_t totalDropped) {
    slot->reportDrops(totalDropped, "notification", "get_dropped_notification_count");
  };
}

void bind_notifications(nb::module_& m) {
  // Registered first because every class below names it as parent.
  nb::class_<Notification>(m, "Notification", "An unsolicited message from the adapter.")
      .def(nb::init<>())
      .def_prop_ro(
          "payload", [](const Notification& n) { return toBytes(n.payload); }, "The whole frame, header included.");

  // pid is turned into a new bytes object on each read.
  nb::class_<I3cHotJoinNotification, Notification>(m, "I3cHotJoinNotification", "An I3C target asks to join the bus.")
      .def(nb::init<>())
      .def_prop_ro("pid", [](const I3cHotJoinNotification& n) { return nb::bytes(n.pid.data(), n.pid.size()); })
      .def_ro("bcr", &I3cHotJoinNotification::bcr)
      .def_ro("dcr", &I3cHotJoinNotification::dcr)
      .def_ro("dynamic_address", &I3cHotJoinNotification::dynamic_address);

  nb::class_<I3cIbiNotification, Notification>(m, "I3cIbiNotification", "An I3C in-band interrupt.")
      .def(nb::init<>())
      .def_ro("address", &I3cIbiNotification::address)
      .def_prop_ro(
          "payload", [](const I3cIbiNotification& n) { return toBytes(n.ibi_payload); },
          "The interrupt's payload bytes (the whole frame stays readable through Notification.payload).");

  nb::class_<I3cTargetBusEventNotification, Notification>(m, "I3cTargetBusEventNotification",
                                                          "A controller accessed the emulated I3C target.")
      .def(nb::init<>())
      .def_ro("kind", &I3cTargetBusEventNotification::kind)
      .def_ro("target_address", &I3cTargetBusEventNotification::target_address)
      .def_ro("memory_address", &I3cTargetBusEventNotification::memory_address)
      .def_prop_ro(
          "payload", [](const I3cTargetBusEventNotification& n) { return toBytes(n.event_payload); },
          "Bytes written or read by a write or read transfer; empty for other kinds.");

  nb::class_<I2cTargetBusEventNotification, Notification>(m, "I2cTargetBusEventNotification",
                                                          "A controller accessed the emulated I2C target.")
      .def(nb::init<>())
      .def_ro("event", &I2cTargetBusEventNotification::event)
      .def_ro("target_address", &I2cTargetBusEventNotification::target_address)
      .def_ro("memory_address", &I2cTargetBusEventNotification::memory_address)
      .def_ro("payload_length", &I2cTargetBusEventNotification::payload_length);

  nb::class_<SpiTargetBusEventNotification, Notification>(m, "SpiTargetBusEventNotification",
                                                          "A controller accessed the emulated SPI target.")
      .def(nb::init<>())
      .def_ro("event", &SpiTargetBusEventNotification::event)
      .def_ro("chip_select", &SpiTargetBusEventNotification::chip_select)
      .def_ro("memory_address", &SpiTargetBusEventNotification::memory_address)
      .def_ro("payload_length", &SpiTargetBusEventNotification::payload_length);

  nb::class_<I3cConnectorEventNotification, Notification>(m, "I3cConnectorEventNotification",
                                                          "Something was plugged into or out of an I3C connector.")
      .def(nb::init<>())
      .def_ro("port", &I3cConnectorEventNotification::port)
      .def_ro("event", &I3cConnectorEventNotification::event)
      .def_ro("connector_type", &I3cConnectorEventNotification::connector_type);

  // data becomes a new bytes object on every read.
  nb::class_<UartRxNotification, Notification>(m, "UartRxNotification", "Bytes received on the UART.")
      .def(nb::init<>())
      .def_prop_ro("data", [](const UartRxNotification& n) { return toBytes(n.data); });

  nb::class_<GpioInterruptNotification, Notification>(m, "GpioInterruptNotification",
                                                      "An interrupt on a configured GPIO pin.")
      .def(nb::init<>())
      .def_ro("pin_number", &GpioInterruptNotification::pin_number)
      .def_ro("triggered_edge", &GpioInterruptNotification::triggered_edge)
      .def_ro("logic_level", &GpioInterruptNotification::logic_level);

  // Carries no fields of its own, only the inherited payload holding the whole frame.
  nb::class_<UnknownNotification, Notification>(m, "UnknownNotification",
                                                "A notification of an unknown kind, or too short for its kind.")
      .def(nb::init<>());
}

}  // namespace rirevovozo
