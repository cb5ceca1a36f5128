// Every VelmoSDK result decoder over an arbitrary answer. A real VelmoSDK is
// connected once to a scripted adapter on the virtual USB layer; each input
// picks a call and supplies the answer after its transaction id (command
// identifier, status, result block), which the adapter sends back with the
// request's id. Results that carry data are read to their last byte.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/velmo_sdk.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.hpp"
#include "tests/fuzz/fuzz_input.h"

namespace {

using velmo::ByteBuffer;
using velmo::I3cTransferFlags;
using velmo::VelmoSDK;

constexpr char kPath[] = "fuzz-sdk-adapter";
// Answers always arrive, so the timeout only bounds a decoder gone wrong.
constexpr std::int32_t kTimeoutMs = 1000;

void readAll(const ByteBuffer& bytes) {
  volatile std::uint8_t sink = 0;
  for (const auto byte : bytes) sink = sink ^ byte;
  (void)sink;
}

struct Harness {
  vusb::VirtualDevice device;
  std::unique_ptr<vusb::ScriptedAdapter> adapter;
  std::unique_ptr<VelmoSDK> sdk;

  explicit Harness(std::uint32_t reportSize) {
    vusb::DeviceSpec spec;
    spec.vendorId = 0x1209;
    spec.productId = reportSize == 1024 ? 0x0002 : 0x0001;
    spec.path = kPath + std::to_string(reportSize);
    spec.reportSize = reportSize;
    device = vusb::VirtualDevice(spec);
    adapter = std::make_unique<vusb::ScriptedAdapter>(device.id());
    sdk = std::make_unique<VelmoSDK>(kTimeoutMs);
    if (!sdk->connect(spec.path)) std::abort();
  }
};

using Call = std::function<void(VelmoSDK&)>;

const std::vector<Call>& calls() {
  static const std::vector<Call> table = {
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.getUsbString(out, 1);
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        VelmoSDK::DeviceInfo info;
        sdk.getDeviceInfo(info);
      },
      [](VelmoSDK& sdk) {
        velmo::UsbConfig config;
        sdk.getUsbConfig(config);
      },
      [](VelmoSDK& sdk) {
        std::uint16_t voltage = 0;
        sdk.i2cGetBusVoltage(voltage);
      },
      [](VelmoSDK& sdk) {
        std::uint16_t first = 0, second = 0;
        sdk.i3cGetBusVoltage(first, second);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i2cRead(0, 0x50, {}, 300, out, false);
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        std::uint8_t count7 = 0, count10 = 0;
        if (sdk.i2cScanBus(out, &count7, &count10, 0, true) == velmo::StatusCode::SUCCESS) {
          if (out.size() < count7 + 2u * count10) std::abort();
        }
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        const std::uint8_t data[] = {1, 2, 3};
        sdk.spiTransfer(data, out, 3);
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        velmo::GpioLogicLevel level{};
        sdk.gpioDigitalRead(velmo::GpioPinNumber{}, level);
      },
      [](VelmoSDK& sdk) {
        std::vector<velmo::I3cTargetInfo> table;
        sdk.i3cGetDeviceTable(table);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cSdrRead(0x08, {}, 300, out, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cHdrDdrRead(0x08, 0x80, 300, out, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cLegacyI2cRead(0x50, {}, 300, out, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cCccGETPID(0x08, out, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cCccGETMXDS(0x08, out, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cCccGETXTIME(0x08, out, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cCccGETCAPS(0x08, out, std::nullopt, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        ByteBuffer out;
        sdk.i3cCccGETSTATUS(0x08, out, std::uint8_t{0x91}, I3cTransferFlags{});
        readAll(out);
      },
      [](VelmoSDK& sdk) {
        std::uint8_t bcr = 0, dcr = 0;
        sdk.i3cCccGETBCR(0x08, bcr, I3cTransferFlags{});
        sdk.i3cCccGETDCR(0x08, dcr, I3cTransferFlags{});
      },
      [](VelmoSDK& sdk) {
        std::uint16_t mwl = 0, mrl = 0;
        std::optional<std::uint8_t> ibiLength;
        sdk.i3cCccGETMWL(0x08, mwl, I3cTransferFlags{});
        sdk.i3cCccGETMRL(0x08, mrl, ibiLength, I3cTransferFlags{});
      },
      [](VelmoSDK& sdk) { sdk.setUsbConfig(velmo::UsbConfig{}); },
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness small(64);
  static Harness large(1024);
  fuzzing::FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  Harness& harness = choice & 0x80 ? large : small;
  const auto& table = calls();
  const Call& call = table[(choice & 0x7F) % table.size()];

  // The id is replaced by the request's; a frame shorter than the 6-byte
  // header is dropped by the link (covered by the packet fuzzer), so every
  // answer has at least a header here and the call never waits it out.
  ByteBuffer answer{0, 0};
  const auto rest = input.takeRest();
  answer.insert(answer.end(), rest.begin(), rest.end());
  if (answer.size() < 6) answer.resize(6, 0);
  // Most calls send one request; device information sends five (one per
  // string), GETBCR/GETDCR and GETMWL/GETMRL two.
  // A fresh script per input: whatever the last one left unused goes with it.
  harness.adapter = std::make_unique<vusb::ScriptedAdapter>(harness.device.id());
  harness.adapter->expect(vusb::ScriptedAdapter::Expectation::matching("any request", [](const auto&) { return true; })
                              .replyEchoId(answer)
                              .times(8));
  call(*harness.sdk);
  return 0;
}
