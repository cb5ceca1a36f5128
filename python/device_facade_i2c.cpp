// DeviceFacade: I2C controller methods.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/status_errors.h"
#include "python/sync_command.h"
#include "python/values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::StatusCode;
using velmo::VelmoSDK;

// The scan answers with the addresses and their two counts; counts beyond
// the bytes that arrived make the answer wrong, not short.
struct ScanAddresses {
  // Receives the operation name plus the scan's three outputs (address bytes, 7-bit count, 10-bit
  // count). splitScanAddresses yields no value when the counts claim more addresses than the bytes
  // hold, so a malformed answer is never returned as a short list.
  static I2cScanResult convert(std::string_view operation, velmo::ByteBuffer&& addresses, std::uint8_t count7,
                               std::uint8_t count10) {
    auto result = splitScanAddresses(addresses, count7, count10);
    // raise_for_status throws for this non-zero status under the Python method's name, so the move
    // below only runs when a result exists.
    if (!result) raise_for_status(StatusCode::SDK_ERROR_WRONG_RESPONSE, operation);
    return std::move(*result);
  }
};

void bindControllerSetup(DeviceFacadeClass& cls) {
  // One docstring serves both calls because init and set_parameters take the same three arguments
  // in the same order.
  constexpr const char* kSetup = "Configure I2C bus `bus` as controller at frequency_hz with an I2cPullUp value.";
  defSync<&VelmoSDK::i2cControllerInit>(cls, "i2c_controller_init", "bus"_a, "frequency_hz"_a, "pull_up"_a, kSetup);
  defSync<&VelmoSDK::i2cSetParameters>(cls, "i2c_set_parameters", "bus"_a, "frequency_hz"_a, "pull_up"_a, kSetup);
  // value is the plain int of an I2cPullUp member, passed through unchanged.
  defSync<&VelmoSDK::i2cSetPullUpResistors>(cls, "i2c_set_pull_up_resistors", "bus"_a, "value"_a,
                                            "Select the pull-up resistors of a bus (an I2cPullUp value).");
  defSync<&VelmoSDK::i2cDeinit>(cls, "i2c_deinit", "bus"_a, "Release an I2C bus.");
}

void bindTransfers(DeviceFacadeClass& cls) {
  // non_stop has no default, so Python callers must always state whether the STOP condition is
  // sent.
  defSync<&VelmoSDK::i2cWrite>(cls, "i2c_write", "bus"_a, "address"_a, "subaddress"_a, "data"_a, "non_stop"_a,
                               "Write data to the target at address, after the subaddress bytes (most significant "
                               "first); non_stop ends without a STOP condition.");
  // The bulk variants take the same arguments as the plain ones; only the channel and the stated 1
  // to 32768 byte range differ.
  defSync<&VelmoSDK::i2cWriteBulk>(cls, "i2c_write_bulk", "bus"_a, "address"_a, "subaddress"_a, "data"_a, "non_stop"_a,
                                   "As i2c_write, with the data (1 to 32768 bytes) sent over the bulk channel.");
  defSync<&VelmoSDK::i2cRead>(cls, "i2c_read", "bus"_a, "address"_a, "subaddress"_a, "length"_a, "non_stop"_a,
                              "Read up to length bytes from the target at address, after writing the subaddress "
                              "bytes.");
  defSync<&VelmoSDK::i2cReadBulk>(cls, "i2c_read_bulk", "bus"_a, "address"_a, "subaddress"_a, "length"_a, "non_stop"_a,
                                  "As i2c_read, with the data (1 to 32768 bytes) returned over the bulk channel.");
  // ScanAddresses is the converter for the scan's outputs; include_10bit defaults to false, so
  // only 7-bit addresses are asked for unless the caller opts in.
  defSync<&VelmoSDK::i2cScanBus, ScanAddresses>(cls, "i2c_scan_bus", "bus"_a, "include_10bit"_a = false,
                                                "List the addresses that acknowledge on a bus.");
}

}  // namespace

// Setup methods are registered before transfers; each name is defined once, so the order only
// affects registration.
void bind_device_facade_i2c(DeviceFacadeClass& cls) {
  bindControllerSetup(cls);
  bindTransfers(cls);
}

}  // namespace rirevovozo
