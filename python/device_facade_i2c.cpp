// DeviceFacade: I2C controller methods.
#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::StatusCode;
using velmo::VelmoSDK;

struct BusSetup {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint32_t, std::uint8_t);
};

constexpr BusSetup kBusSetups[] = {
    {"i2c_controller_init", &VelmoSDK::i2cControllerInit},
    {"i2c_set_parameters", &VelmoSDK::i2cSetParameters},
};

void bindControllerSetup(DeviceFacadeClass& cls) {
  for (const auto& setup : kBusSetups) {
    cls.def(
        setup.name,
        [setup](DeviceFacade& self, std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp) {
          self.run(setup.name, [&](VelmoSDK& sdk) { return (sdk.*setup.method)(bus, frequencyHz, pullUp); });
        },
        "bus"_a, "frequency_hz"_a, "pull_up"_a,
        "Configure I2C bus `bus` as controller at frequency_hz with an I2cPullUp value.");
  }

  defCommand(
      cls, "i2c_set_pull_up_resistors",
      [](DeviceFacade& self, std::string_view op, std::uint8_t bus, std::uint8_t value) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i2cSetPullUpResistors(bus, value); });
      },
      "bus"_a, "value"_a, "Select the pull-up resistors of a bus (an I2cPullUp value).");
  defCommand(
      cls, "i2c_deinit",
      [](DeviceFacade& self, std::string_view op, std::uint8_t bus) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i2cDeinit(bus); });
      },
      "bus"_a, "Release an I2C bus.");
}

// The command-channel transfers and their bulk-channel twins take the same arguments.
struct Write {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint8_t, VelmoSDK::Bytes, VelmoSDK::Bytes, bool);
  const char* doc;
};
struct Read {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint8_t, VelmoSDK::Bytes, std::uint16_t, velmo::ByteBuffer&, bool);
  const char* doc;
};

constexpr Write kWrites[] = {
    {"i2c_write", &VelmoSDK::i2cWrite,
     "Write data to the target at address, after the subaddress bytes (most significant first); "
     "non_stop ends without a STOP condition."},
    {"i2c_write_bulk", &VelmoSDK::i2cWriteBulk,
     "As i2c_write, with the data (1 to 32768 bytes) sent over the bulk channel."},
};
constexpr Read kReads[] = {
    {"i2c_read", &VelmoSDK::i2cRead,
     "Read up to length bytes from the target at address, after writing the subaddress bytes."},
    {"i2c_read_bulk", &VelmoSDK::i2cReadBulk,
     "As i2c_read, with the data (1 to 32768 bytes) returned over the bulk channel."},
};

void bindTransfers(DeviceFacadeClass& cls) {
  for (const auto& write : kWrites) {
    cls.def(
        write.name,
        [write](DeviceFacade& self, std::uint8_t bus, std::uint8_t address, const nb::bytes& subaddress,
                const nb::bytes& data, bool nonStop) {
          const auto sub = copyBytes(subaddress);
          const auto payload = copyBytes(data);
          self.run(write.name, [&](VelmoSDK& sdk) { return (sdk.*write.method)(bus, address, sub, payload, nonStop); });
        },
        "bus"_a, "address"_a, "subaddress"_a, "data"_a, "non_stop"_a, write.doc);
  }
  for (const auto& read : kReads) {
    cls.def(
        read.name,
        [read](DeviceFacade& self, std::uint8_t bus, std::uint8_t address, const nb::bytes& subaddress,
               std::uint16_t length, bool nonStop) {
          const auto sub = copyBytes(subaddress);
          velmo::ByteBuffer out;
          self.run(read.name,
                   [&](VelmoSDK& sdk) { return (sdk.*read.method)(bus, address, sub, length, out, nonStop); });
          return toBytes(out);
        },
        "bus"_a, "address"_a, "subaddress"_a, "length"_a, "non_stop"_a, read.doc);
  }
  defCommand(
      cls, "i2c_scan_bus",
      [](DeviceFacade& self, std::string_view op, std::uint8_t bus, bool include10bit) {
        velmo::ByteBuffer addresses;
        std::uint8_t count7 = 0;
        std::uint8_t count10 = 0;
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i2cScanBus(addresses, &count7, &count10, bus, include10bit); });
        auto result = splitScanAddresses(addresses, count7, count10);
        if (!result) raise_for_status(StatusCode::SDK_ERROR_WRONG_RESPONSE, op);
        return std::move(*result);
      },
      "bus"_a, "include_10bit"_a = false, "List the addresses that acknowledge on a bus.");
}

}  // namespace

void bind_device_facade_i2c(DeviceFacadeClass& cls) {
  bindControllerSetup(cls);
  bindTransfers(cls);
}

}  // namespace rirevovozo
