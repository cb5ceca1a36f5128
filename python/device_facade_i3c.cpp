// DeviceFacade: I3C controller setup, private transfers and bus patterns.
// `flags` arguments are ints holding I3cTransferFlags bits.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/i3c_target_info.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::StatusCode;
using velmo::VelmoSDK;

constexpr std::uint8_t kStartWith7E = static_cast<std::uint8_t>(velmo::I3cTransferFlags::START_WITH_7E);

velmo::I3cTransferFlags asFlags(std::uint8_t flags) { return static_cast<velmo::I3cTransferFlags>(flags); }

struct ControllerSetup {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t);
};
constexpr ControllerSetup kControllerSetups[] = {
    {"i3c_controller_init", &VelmoSDK::i3cControllerInit},
    {"i3c_set_parameters", &VelmoSDK::i3cSetParameters},
};

// Writes and reads that address a target with subaddress bytes.
struct SubaddressWrite {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, VelmoSDK::Bytes, VelmoSDK::Bytes, velmo::I3cTransferFlags);
};
struct SubaddressRead {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, VelmoSDK::Bytes, std::uint16_t, velmo::ByteBuffer&,
                                 velmo::I3cTransferFlags);
};

// HDR-DDR transfers address by command code; the bulk twins take the same arguments.
struct HdrDdrWrite {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint8_t, VelmoSDK::Bytes, velmo::I3cTransferFlags);
  const char* doc;
};
struct HdrDdrRead {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint8_t, std::uint16_t, velmo::ByteBuffer&,
                                 velmo::I3cTransferFlags);
  const char* doc;
};
constexpr HdrDdrWrite kHdrDdrWrites[] = {
    {"i3c_hdr_ddr_write", &VelmoSDK::i3cHdrDdrWrite, "HDR-DDR write of data with this command code."},
    {"i3c_hdr_ddr_write_bulk", &VelmoSDK::i3cHdrDdrWriteBulk,
     "HDR-DDR write of data (an even 2 to 1024 bytes) sent over the bulk channel."},
};
constexpr HdrDdrRead kHdrDdrReads[] = {
    {"i3c_hdr_ddr_read", &VelmoSDK::i3cHdrDdrRead, "HDR-DDR read of up to length bytes."},
    {"i3c_hdr_ddr_read_bulk", &VelmoSDK::i3cHdrDdrReadBulk,
     "HDR-DDR read of length bytes (even, 2 to 1024) returned over the bulk channel."},
};

struct Pattern {
  const char* name;
  StatusCode (VelmoSDK::*method)();
  const char* doc;
};
constexpr Pattern kPatterns[] = {
    {"i3c_target_reset_pattern", &VelmoSDK::i3cTargetResetPattern, "Send the target reset pattern."},
    {"i3c_hdr_exit_pattern", &VelmoSDK::i3cHdrExitPattern, "Send the HDR exit pattern."},
};

// `flags` is the flags argument's annotation: "flags"_a (required) or
// "flags"_a = default.
template <typename FlagsArg>
void bindSubaddressWrite(DeviceFacadeClass& cls, const SubaddressWrite& write, const FlagsArg& flags) {
  cls.def(
      write.name,
      [write](DeviceFacade& self, std::uint8_t address, const nb::bytes& subaddress, const nb::bytes& data,
              std::uint8_t flagBits) {
        const auto sub = copyBytes(subaddress);
        const auto payload = copyBytes(data);
        self.run(write.name,
                 [&](VelmoSDK& sdk) { return (sdk.*write.method)(address, sub, payload, asFlags(flagBits)); });
      },
      "address"_a, "subaddress"_a, "data"_a, flags, "Write data to the target at address after the subaddress bytes.");
}

template <typename FlagsArg>
void bindSubaddressRead(DeviceFacadeClass& cls, const SubaddressRead& read, const FlagsArg& flags) {
  cls.def(
      read.name,
      [read](DeviceFacade& self, std::uint8_t address, const nb::bytes& subaddress, std::uint16_t length,
             std::uint8_t flagBits) {
        const auto sub = copyBytes(subaddress);
        velmo::ByteBuffer out;
        self.run(read.name,
                 [&](VelmoSDK& sdk) { return (sdk.*read.method)(address, sub, length, out, asFlags(flagBits)); });
        return toBytes(out);
      },
      "address"_a, "subaddress"_a, "length"_a, flags,
      "Read up to length bytes from the target at address after writing the subaddress bytes.");
}

void bindControllerSetup(DeviceFacadeClass& cls) {
  for (const auto& setup : kControllerSetups) {
    cls.def(
        setup.name,
        [setup](DeviceFacade& self, std::uint8_t pushPull, std::uint8_t openDrain, std::uint8_t i2cOpenDrain,
                std::uint8_t driveStrength) {
          self.run(setup.name, [&](VelmoSDK& sdk) {
            return (sdk.*setup.method)(pushPull, openDrain, i2cOpenDrain, driveStrength);
          });
        },
        "push_pull_frequency"_a, "open_drain_frequency"_a, "i2c_open_drain_frequency"_a, "drive_strength"_a,
        "Configure the I3C controller (I3cPushPullRate, I3cOpenDrainRate, I2cOpenDrainRate and "
        "I3cDriveStrength values).");
  }

  defCommand(
      cls, "i3c_init_bus",
      [](DeviceFacade& self, std::string_view op, nb::handle targets) {
        const auto records = targetsFromPython(targets);
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cInitBus(records); });
      },
      "targets"_a = nb::tuple(),
      nb::sig("def i3c_init_bus(self, targets: collections.abc.Sequence[dict[str, object]] = ()) -> None"),
      "Initialise the bus with these target dictionaries.");
  defCommand(
      cls, "i3c_reset_bus",
      [](DeviceFacade& self, std::string_view op) { self.run(op, [](VelmoSDK& sdk) { return sdk.i3cResetBus(); }); },
      "Reset the I3C bus.");
  defCommand(
      cls, "i3c_get_device_table",
      [](DeviceFacade& self, std::string_view op) {
        std::vector<velmo::I3cTargetInfo> table;
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cGetDeviceTable(table); });
        return targetsToPython(table);
      },
      nb::sig("def i3c_get_device_table(self) -> list[dict[str, object]]"),
      "The controller's target table, one dictionary per target.");
  defCommand(
      cls, "i3c_set_target_device_configuration",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint8_t configuration) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cSetTargetDeviceConfiguration(address, configuration); });
      },
      "address"_a, "configuration"_a, "Set the configuration byte of a target in the table.");
}

void bindTransfers(DeviceFacadeClass& cls) {
  // Legacy I2C transfers take their flags explicitly; SDR transfers default
  // to starting with the 7E broadcast address.
  bindSubaddressWrite(cls, {"i3c_legacy_i2c_write", &VelmoSDK::i3cLegacyI2cWrite}, "flags"_a);
  bindSubaddressRead(cls, {"i3c_legacy_i2c_read", &VelmoSDK::i3cLegacyI2cRead}, "flags"_a);
  bindSubaddressWrite(cls, {"i3c_sdr_write", &VelmoSDK::i3cSdrWrite}, "flags"_a = kStartWith7E);
  bindSubaddressRead(cls, {"i3c_sdr_read", &VelmoSDK::i3cSdrRead}, "flags"_a = kStartWith7E);
  // Their bulk-channel twins all default to no flags.
  bindSubaddressWrite(cls, {"i3c_legacy_i2c_write_bulk", &VelmoSDK::i3cLegacyI2cWriteBulk}, "flags"_a = 0);
  bindSubaddressRead(cls, {"i3c_legacy_i2c_read_bulk", &VelmoSDK::i3cLegacyI2cReadBulk}, "flags"_a = 0);
  bindSubaddressWrite(cls, {"i3c_sdr_write_bulk", &VelmoSDK::i3cSdrWriteBulk}, "flags"_a = 0);
  bindSubaddressRead(cls, {"i3c_sdr_read_bulk", &VelmoSDK::i3cSdrReadBulk}, "flags"_a = 0);

  for (const auto& write : kHdrDdrWrites) {
    cls.def(
        write.name,
        [write](DeviceFacade& self, std::uint8_t address, std::uint8_t command, const nb::bytes& data,
                std::uint8_t flags) {
          const auto payload = copyBytes(data);
          self.run(write.name,
                   [&](VelmoSDK& sdk) { return (sdk.*write.method)(address, command, payload, asFlags(flags)); });
        },
        "address"_a, "command"_a, "data"_a, "flags"_a = 0, write.doc);
  }
  for (const auto& read : kHdrDdrReads) {
    cls.def(
        read.name,
        [read](DeviceFacade& self, std::uint8_t address, std::uint8_t command, std::uint16_t length,
               std::uint8_t flags) {
          velmo::ByteBuffer out;
          self.run(read.name,
                   [&](VelmoSDK& sdk) { return (sdk.*read.method)(address, command, length, out, asFlags(flags)); });
          return toBytes(out);
        },
        "address"_a, "command"_a, "length"_a, "flags"_a = 0, read.doc);
  }

  for (const auto& pattern : kPatterns) {
    cls.def(
        pattern.name,
        [pattern](DeviceFacade& self) {
          self.run(pattern.name, [&](VelmoSDK& sdk) { return (sdk.*pattern.method)(); });
        },
        pattern.doc);
  }
}

}  // namespace

void bind_device_facade_i3c(DeviceFacadeClass& cls) {
  bindControllerSetup(cls);
  bindTransfers(cls);
}

}  // namespace rirevovozo
