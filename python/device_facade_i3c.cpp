// DeviceFacade: I3C controller setup, private transfers and bus patterns.
// `flags` arguments are ints holding I3cTransferFlags bits.
#include <cstdint>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/sync_command.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::VelmoSDK;

// Narrowed to a byte so it can serve as the default of the int flags arguments below. A caller
// passing flags explicitly replaces it instead of adding to it, so 0 turns the 7E start off.
constexpr std::uint8_t kStartWith7E = static_cast<std::uint8_t>(velmo::I3cTransferFlags::START_WITH_7E);

void bindControllerSetup(DeviceFacadeClass& cls) {
  // Shared by init and set_parameters, which take the same four rate and strength values.
  constexpr const char* kSetup =
      "Configure the I3C controller (I3cPushPullRate, I3cOpenDrainRate, I2cOpenDrainRate and "
      "I3cDriveStrength values).";
  defSync<&VelmoSDK::i3cControllerInit>(cls, "i3c_controller_init", "push_pull_frequency"_a, "open_drain_frequency"_a,
                                        "i2c_open_drain_frequency"_a, "drive_strength"_a, kSetup);
  defSync<&VelmoSDK::i3cSetParameters>(cls, "i3c_set_parameters", "push_pull_frequency"_a, "open_drain_frequency"_a,
                                       "i2c_open_drain_frequency"_a, "drive_strength"_a, kSetup);

  // nb::sig replaces the generated signature so stubs show a sequence of dictionaries; the
  // empty-tuple default lets the bus be initialised with no targets listed.
  defSync<&VelmoSDK::i3cInitBus>(
      cls, "i3c_init_bus", "targets"_a = nb::tuple(),
      nb::sig("def i3c_init_bus(self, targets: collections.abc.Sequence[dict[str, object]] = ()) -> None"),
      "Initialise the bus with these target dictionaries.");
  defSync<&VelmoSDK::i3cResetBus>(cls, "i3c_reset_bus", "Reset the I3C bus.");
  // The sig shows a list of dictionaries as the return type, one entry per target in the
  // controller's table.
  defSync<&VelmoSDK::i3cGetDeviceTable>(cls, "i3c_get_device_table",
                                        nb::sig("def i3c_get_device_table(self) -> list[dict[str, object]]"),
                                        "The controller's target table, one dictionary per target.");
  // address selects the table entry whose configuration byte is replaced.
  defSync<&VelmoSDK::i3cSetTargetDeviceConfiguration>(cls, "i3c_set_target_device_configuration", "address"_a,
                                                      "configuration"_a,
                                                      "Set the configuration byte of a target in the table.");
}

void bindTransfers(DeviceFacadeClass& cls) {
  constexpr const char* kWrite = "Write data to the target at address after the subaddress bytes.";
  constexpr const char* kRead =
      "Read up to length bytes from the target at address after writing the subaddress bytes.";
  // Legacy I2C transfers take their flags explicitly; SDR transfers default
  // to starting with the 7E broadcast address.
  defSync<&VelmoSDK::i3cLegacyI2cWrite>(cls, "i3c_legacy_i2c_write", "address"_a, "subaddress"_a, "data"_a, "flags"_a,
                                        kWrite);
  // Legacy reads, like writes, require flags, so a caller cannot rely on a default here.
  defSync<&VelmoSDK::i3cLegacyI2cRead>(cls, "i3c_legacy_i2c_read", "address"_a, "subaddress"_a, "length"_a, "flags"_a,
                                       kRead);
  // Without flags, SDR transfers start with the 7E broadcast address; passing any value replaces
  // that default entirely.
  defSync<&VelmoSDK::i3cSdrWrite>(cls, "i3c_sdr_write", "address"_a, "subaddress"_a, "data"_a, "flags"_a = kStartWith7E,
                                  kWrite);
  defSync<&VelmoSDK::i3cSdrRead>(cls, "i3c_sdr_read", "address"_a, "subaddress"_a, "length"_a, "flags"_a = kStartWith7E,
                                 kRead);
  // Their bulk-channel twins all default to no flags.
  defSync<&VelmoSDK::i3cLegacyI2cWriteBulk>(cls, "i3c_legacy_i2c_write_bulk", "address"_a, "subaddress"_a, "data"_a,
                                            "flags"_a = 0, kWrite);
  // Unlike the non-bulk SDR calls, every bulk variant defaults to 0, so SDR bulk transfers do not
  // start with 7E unless asked.
  defSync<&VelmoSDK::i3cLegacyI2cReadBulk>(cls, "i3c_legacy_i2c_read_bulk", "address"_a, "subaddress"_a, "length"_a,
                                           "flags"_a = 0, kRead);
  // Same arguments as i3c_sdr_write but a different default for flags.
  defSync<&VelmoSDK::i3cSdrWriteBulk>(cls, "i3c_sdr_write_bulk", "address"_a, "subaddress"_a, "data"_a, "flags"_a = 0,
                                      kWrite);
  defSync<&VelmoSDK::i3cSdrReadBulk>(cls, "i3c_sdr_read_bulk", "address"_a, "subaddress"_a, "length"_a, "flags"_a = 0,
                                     kRead);

  // HDR-DDR transfers address by command code.
  defSync<&VelmoSDK::i3cHdrDdrWrite>(cls, "i3c_hdr_ddr_write", "address"_a, "command"_a, "data"_a, "flags"_a = 0,
                                     "HDR-DDR write of data with this command code.");
  // HDR-DDR bulk data must be an even length between 2 and 1024 bytes, per the docstring.
  defSync<&VelmoSDK::i3cHdrDdrWriteBulk>(cls, "i3c_hdr_ddr_write_bulk", "address"_a, "command"_a, "data"_a,
                                         "flags"_a = 0,
                                         "HDR-DDR write of data (an even 2 to 1024 bytes) sent over the bulk channel.");
  // The command argument takes the place of the subaddress used by SDR and legacy transfers.
  defSync<&VelmoSDK::i3cHdrDdrRead>(cls, "i3c_hdr_ddr_read", "address"_a, "command"_a, "length"_a, "flags"_a = 0,
                                    "HDR-DDR read of up to length bytes.");
  // length must be even and between 2 and 1024 for the bulk read.
  defSync<&VelmoSDK::i3cHdrDdrReadBulk>(
      cls, "i3c_hdr_ddr_read_bulk", "address"_a, "command"_a, "length"_a, "flags"_a = 0,
      "HDR-DDR read of length bytes (even, 2 to 1024) returned over the bulk channel.");

  // Both patterns take no arguments beyond the facade and report only the status.
  defSync<&VelmoSDK::i3cTargetResetPattern>(cls, "i3c_target_reset_pattern", "Send the target reset pattern.");
  defSync<&VelmoSDK::i3cHdrExitPattern>(cls, "i3c_hdr_exit_pattern", "Send the HDR exit pattern.");
}

}  // namespace

// Controller setup is registered before transfers.
void bind_device_facade_i3c(DeviceFacadeClass& cls) {
  bindControllerSetup(cls);
  bindTransfers(cls);
}

}  // namespace rirevovozo
