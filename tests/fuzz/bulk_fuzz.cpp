// The bulk side channel fed by an arbitrary adapter: an arbitrary capability
// report, an arbitrary answer to a bulk read (announced count included) and
// arbitrary, possibly short, data on the bulk IN endpoint. Each input gets a
// freshly plugged adapter with a vendor bulk interface on the virtual USB
// layer and a freshly connected VelmoSDK (the report is cached per
// connection, and bytes a read left behind must not reach the next input).
// Input: choice byte, u16 length + report, u16 length + read answer (both
// after their transaction id), then the bulk IN data.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <libusb.h>

#include "protocol/command_codes.h"
#include "sdk/velmo_sdk.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.hpp"
#include "tests/fuzz/fuzz_input.h"

namespace {

using velmo::ByteBuffer;
using velmo::I3cTransferFlags;
using velmo::VelmoSDK;
using vusb::ScriptedAdapter;

constexpr char kPath[] = "fuzz-bulk-adapter";

struct Harness {
  vusb::VirtualDevice device;
  VelmoSDK sdk{1000};

  Harness() {
    vusb::DeviceSpec spec;
    spec.vendorId = 0x1209;
    spec.productId = 0x0001;
    spec.path = kPath;
    spec.reportSize = 64;
    spec.usbInterfaces = vusb::hidAndVendorBulkInterfaces();
    device = vusb::VirtualDevice(spec);
  }
};

// An answer after its transaction id, padded to a whole header (shorter
// frames never reach the SDK; the packet fuzzer covers them).
ByteBuffer answerFrom(const std::vector<std::uint8_t>& afterId) {
  ByteBuffer frame{0, 0};
  frame.insert(frame.end(), afterId.begin(), afterId.end());
  if (frame.size() < 6) frame.resize(6, 0);
  return frame;
}

using Read = std::function<void(VelmoSDK&, std::uint16_t, ByteBuffer&)>;

const std::vector<Read>& reads() {
  static const std::vector<Read> table = {
      [](VelmoSDK& sdk, std::uint16_t length, ByteBuffer& out) { sdk.i2cReadBulk(0, 0x50, {}, length, out, false); },
      [](VelmoSDK& sdk, std::uint16_t length, ByteBuffer& out) {
        const std::uint8_t command[] = {0x03, 0x00, 0x00, 0x00};
        sdk.spiReadBulk(command, out, length);
      },
      [](VelmoSDK& sdk, std::uint16_t length, ByteBuffer& out) {
        sdk.i3cSdrReadBulk(0x08, {}, length, out, I3cTransferFlags{});
      },
      [](VelmoSDK& sdk, std::uint16_t length, ByteBuffer& out) {
        sdk.i3cHdrDdrReadBulk(0x08, 0x80, length, out, I3cTransferFlags{});
      },
      [](VelmoSDK& sdk, std::uint16_t length, ByteBuffer& out) {
        sdk.i3cLegacyI2cReadBulk(0x50, {}, length, out, I3cTransferFlags{});
      },
      [](VelmoSDK& sdk, std::uint16_t length, ByteBuffer& out) { sdk.i2cTargetReadMemory(0, length, out); },
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness harness;
  fuzzing::FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  const std::uint16_t readLength = input.u16();
  const auto report = input.take(input.u16() % 512);
  const auto answer = input.take(input.u16() % 512);
  const auto bulkData = input.takeRest();

  ScriptedAdapter adapter(harness.device.id());
  adapter.expect(
      ScriptedAdapter::Expectation::command(velmo::cmd::GET_BULK_CAPABILITIES.id()).replyEchoId(answerFrom(report)));
  // The bulk data goes out with the answer, as an adapter sends it: the SDK
  // drains stale bytes before it sends a read. After the data comes an error
  // at once, so a short read fails without waiting out the transfer timeout.
  const vusb_device_id device = harness.device.id();
  adapter.expect(ScriptedAdapter::Expectation::matching("the bulk read", [](const auto&) {
                   return true;
                 }).replyWith([&](const ScriptedAdapter::Bytes& request) {
    vusb_bulk_in_queue(device, bulkData.data(), bulkData.size());
    vusb_bulk_in_error(device, LIBUSB_ERROR_IO);
    ByteBuffer frame = answerFrom(answer);
    frame[0] = request.at(0);
    frame[1] = request.at(1);
    return std::vector<ScriptedAdapter::Bytes>{frame};
  }));
  if (!harness.sdk.connect(kPath)) std::abort();

  (void)harness.sdk.getBulkCapabilities();
  ByteBuffer out;
  reads()[choice % reads().size()](harness.sdk, readLength, out);
  if (out.size() > readLength) std::abort();  // never more than asked for

  // Unplugging wakes the reader at once; a plain disconnect would wait for
  // its read timeout on every input.
  harness.device.unplug();
  harness.sdk.disconnect();
  return 0;
}
