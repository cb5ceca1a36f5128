// DeviceFacade itself: lifetime, connection, notification slot, and the
// general and voltage methods. The bus families live in device_facade_*.cpp.
#include "python/device_facade.h"

#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "protocol/records.h"
#include "python/bindings.h"
#include "python/decoded_text.h"
#include "python/frame_trace.h"
#include "python/live_devices.h"
#include "python/sync_command.h"
#include "python/values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

// The package version (pyproject.toml), handed in by the build.
constexpr const char* kVersion = RIREVOVOZO_VERSION;

using velmo::StatusCode;
using velmo::VelmoSDK;

int facadeTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<DeviceFacade>(self)->traverse(visit, arg);
}

int facadeClear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<DeviceFacade>(self)->clearCallback();
  return 0;
}

// Lets the cycle collector break facade -> callback -> facade cycles.
PyType_Slot kFacadeSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(facadeTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(facadeClear)},
    {0, nullptr},
};

// The adapter's identity strings are text, whatever bytes it sent.
struct UsbStringText {
  static nb::str convert(std::string_view /*operation*/, velmo::ByteBuffer&& text) {
    return decoded_text({reinterpret_cast<const char*>(text.data()), text.size()});
  }
};

void bindVoltageMethods(DeviceFacadeClass& cls) {
  constexpr const char* kSetShared =
      "Set the supply shared by the I2C, SPI, UART and GPIO ports, in millivolts; "
      "persist asks the adapter to keep the setting.";
  defSync<&VelmoSDK::i2cSetBusVoltage>(cls, "i2c_set_bus_voltage", "voltage_mv"_a, "persist"_a = false, kSetShared);
  defSync<&VelmoSDK::uartSetBusVoltage>(cls, "uart_set_bus_voltage", "voltage_mv"_a, "persist"_a = false, kSetShared);
  defSync<&VelmoSDK::spiSetBusVoltage>(cls, "spi_set_bus_voltage", "voltage_mv"_a, "persist"_a = false, kSetShared);
  defSync<&VelmoSDK::gpioSetVoltage>(cls, "gpio_set_voltage", "voltage_mv"_a, "persist"_a = false, kSetShared);

  constexpr const char* kUseExternal = "Power the port from an external supply instead of the adapter.";
  defSync<&VelmoSDK::i2cUseExternalVoltage>(cls, "i2c_use_external_voltage", "persist"_a = false, kUseExternal);
  defSync<&VelmoSDK::uartUseExternalVoltage>(cls, "uart_use_external_voltage", "persist"_a = false, kUseExternal);
  defSync<&VelmoSDK::spiUseExternalVoltage>(cls, "spi_use_external_voltage", "persist"_a = false, kUseExternal);
  defSync<&VelmoSDK::gpioUseExternalVoltage>(cls, "gpio_use_external_voltage", "persist"_a = false, kUseExternal);
  defSync<&VelmoSDK::i3cUseExternalVoltage>(cls, "i3c_use_external_voltage", "persist"_a = false, kUseExternal);

  constexpr const char* kGetShared = "Measured supply of the I2C, SPI, UART and GPIO ports, in millivolts.";
  defSync<&VelmoSDK::i2cGetBusVoltage>(cls, "i2c_get_bus_voltage", kGetShared);
  defSync<&VelmoSDK::uartGetBusVoltage>(cls, "uart_get_bus_voltage", kGetShared);
  defSync<&VelmoSDK::spiGetBusVoltage>(cls, "spi_get_bus_voltage", kGetShared);
  defSync<&VelmoSDK::gpioGetVoltage>(cls, "gpio_get_voltage", kGetShared);

  defSync<&VelmoSDK::i3cSetBusVoltage>(cls, "i3c_set_bus_voltage", "voltage_mv"_a,
                                       "Set the I3C supply, in millivolts.");
  defSync<&VelmoSDK::i3cGetBusVoltage>(cls, "i3c_get_bus_voltage", "The two I3C supply measurements, in millivolts.");
}

}  // namespace

DeviceFacade::DeviceFacade(std::int32_t timeoutMs)
    : sdk_(std::make_unique<VelmoSDK>(timeoutMs)),
      slot_(std::make_shared<CallbackSlot>()),
      frameSlot_(std::make_shared<CallbackSlot>()) {
  sdk_->notificationCallback = make_notification_forwarder(slot_);
  sdk_->notificationWanted = make_notification_filter(slot_);
  sdk_->notificationDropCallback = make_drop_reporter(slot_);
  sdk_->notificationBatchScope = run_batch_with_gil;
  add_live_device(this, [this] { return nb::find(this); });
}

DeviceFacade::~DeviceFacade() {
  // First, while the interpreter lock is still held: the exit hook must not
  // find a facade that is going away.
  remove_live_device(this);
  if (callingBackOnThisThread()) {
    // The last reference went away inside our own callback, on a thread that
    // closing must join. Let another thread close and destroy the SDK once
    // this delivery has returned; the forwarders keep their shares of the
    // (now empty) slots until then.
    slot_->take();
    frameSlot_->take();
    std::thread([sdk = std::move(sdk_)]() mutable { sdk.reset(); }).detach();
    return;
  }
  try {
    disconnectWithoutGil();
  } catch (...) {
    // Closing is best effort here; the SDK's destructor closes again.
  }
  slot_->take();
  frameSlot_->take();
  sdk_.reset();
}

bool DeviceFacade::connect(const std::string& devicePath) {
  return withoutGil([&] {
    const CallGate::PatientTurn turn(gate_);
    return sdk_->connect(devicePath);
  });
}

bool DeviceFacade::connectSerial(const std::string& serial) {
  return withoutGil([&] {
    const CallGate::PatientTurn turn(gate_);
    return sdk_->connectWithSerialNumber(serial);
  });
}

void DeviceFacade::disconnectWithoutGil() {
  withoutGil([&] {
    // A call waiting for its answer would keep its turn until its timeout
    // (or for good); it is ended first. Calls made while the link closes,
    // from a notification callback that closing waits for among others, are
    // turned away instead of waiting for the disconnect.
    const CallGate::Closing closing(gate_, [&] { sdk_->interruptCalls(); });
    sdk_->disconnect();
  });
}

bool DeviceFacade::callingBackOnThisThread() const noexcept {
  return slot_->deliveringOnThisThread() || frameSlot_->deliveringOnThisThread();
}

void DeviceFacade::disconnect() {
  if (callingBackOnThisThread()) {
    throw std::runtime_error(
        "disconnect() cannot be called from a notification callback; it would wait for the thread "
        "that runs the callback. Disconnect from another thread once the callback has returned.");
  }
  disconnectWithoutGil();
}

void DeviceFacade::onNotification(nb::object callback) { slot_->store(std::move(callback)); }

void DeviceFacade::observeFrames(nb::object observer, bool payloads) {
  if (observer.is_none()) {
    // Out of the link first; a frame already on its way finds the slot empty.
    sdk_->observeFrames({});
    frameSlot_->store(std::move(observer));
    return;
  }
  frameSlot_->store(std::move(observer));
  sdk_->observeFrames(make_frame_forwarder(frameSlot_, payloads));
}

int DeviceFacade::traverse(visitproc visit, void* arg) const {
  if (const int result = slot_->traverse(visit, arg); result != 0) return result;
  return frameSlot_->traverse(visit, arg);
}

void DeviceFacade::clearCallback() {
  slot_->take();
  frameSlot_->take();
}

DeviceFacadeClass bind_device_facade(nb::module_& m) {
  DeviceFacadeClass cls(m, "DeviceFacade", nb::type_slots(kFacadeSlots),
                        "Synchronous access to one adapter: each method sends one command and waits for its "
                        "answer (up to timeout_ms), raising a rirevovozo.errors exception on failure.");

  cls.def(nb::init<std::int32_t>(), "timeout_ms"_a = 2000,
          "Create a facade whose calls wait up to timeout_ms for each answer (-1 waits forever). "
          "Nothing is opened until connect().")
      .def("connect", &DeviceFacade::connect, "device_path"_a = "",
           "Open the adapter at this HID path, or the first supported adapter for an empty path. "
           "Returns whether it was opened.")
      .def("connect_serial", &DeviceFacade::connectSerial, "serial"_a,
           "Open the first adapter with this USB serial number. Returns whether it was opened.")
      .def("disconnect", &DeviceFacade::disconnect,
           "Close the adapter. Must not be called from a notification callback.")
      .def(
          "get_version", [](const DeviceFacade&) { return kVersion; },
          "Version of this native layer (not of the adapter firmware).")
      .def(
          "get_discarded_response_count", [](DeviceFacade& self) { return self.sdk().getDiscardedResponseCount(); },
          "Frames dropped so far: too short, for another call, or arriving after their call timed out.")
      .def(
          "get_dropped_notification_count", [](DeviceFacade& self) { return self.sdk().getDroppedNotificationCount(); },
          "Notifications dropped so far: at most 1024 of them (4 MiB) wait for the callback, more are dropped "
          "(the first such drop is logged on 'rirevovozo.backend'); those still waiting at disconnect() are "
          "dropped too.")
      .def(
          "is_bulk_transport_available", [](DeviceFacade& self) { return self.sdk().isBulkTransportAvailable(); },
          "Whether the adapter's bulk interface is open.")
      .def("on_notification", &DeviceFacade::onNotification, "cb"_a.none(),
           "Call cb(notification) for each unsolicited adapter message, on a delivery thread of the facade, in order; "
           "None stops delivery. Exceptions raised by cb are logged on 'rirevovozo.backend'.");

  defSync<&VelmoSDK::getDeviceInfo>(cls, "get_device_info", "Read the adapter's identity strings.");
  defSync<&VelmoSDK::getUsbString, UsbStringText>(
      cls, "get_usb_string", "index"_a,
      "Read one identity string: 1 manufacturer, 2 product, 3 serial number, 4 firmware version, 5 hardware "
      "version (one round trip; get_device_info reads all five). Bytes that are not UTF-8 read as U+FFFD.");
  defSync<&VelmoSDK::resetDevice>(cls, "reset_device", "Ask the adapter to reset; returns once the command is sent.");
  defSync<&VelmoSDK::enterBootMode>(
      cls, "enter_boot_mode", "Restart the adapter in boot mode and disconnect; returns once the command is sent.");
  defSync<&VelmoSDK::getUsbConfig>(cls, "get_usb_config",
                                   "The adapter's USB configuration as (webusb_enabled, cdc_enabled, cdc_mode).");
  // Hand-written: the record travels as three Python arguments of a byte each.
  defCommand(
      cls, "set_usb_config",
      [](DeviceFacade& self, std::string_view op, std::uint8_t webUsbEnabled, std::uint8_t cdcEnabled,
         std::uint8_t cdcMode) {
        const velmo::UsbConfig config{webUsbEnabled, cdcEnabled, cdcMode};
        self.run(op, [&](VelmoSDK& sdk) { return sdk.setUsbConfig(config); });
      },
      "webusb_enabled"_a, "cdc_enabled"_a, "cdc_mode"_a,
      "Change the adapter's USB configuration (255 leaves a setting unchanged).");

  // Hand-written: not a command with a status, but the SDK's cached report.
  defCommand(
      cls, "get_bulk_capabilities",
      [](DeviceFacade& self, std::string_view op) {
        velmo::BulkCapabilities capabilities;
        // The cache answers for itself: an adapter that did not answer
        // leaves it empty, and that is a result, not an error.
        self.run(op, [&](VelmoSDK& sdk) {
          capabilities = sdk.getBulkCapabilities();
          return StatusCode::SUCCESS;
        });
        std::vector<std::tuple<std::uint8_t, std::uint16_t, std::uint32_t>> groups;
        for (const auto& group : capabilities.groups)
          groups.emplace_back(group.group, group.maxPayload, group.commandMask);
        return std::make_tuple(capabilities.leadByte, capabilities.enabled, std::move(groups));
      },
      "The adapter's bulk capability report as (lead_byte, enabled, [(group, max_payload, command_mask), ...]), "
      "asked for once per connection; (0, False, []) when the adapter did not answer.");

  bindVoltageMethods(cls);
  return cls;
}

}  // namespace rirevovozo
