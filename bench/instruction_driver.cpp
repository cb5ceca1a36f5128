// Repeats one operation a given number of times, for instruction counting
// under callgrind (bench/instruction_counts.py runs it twice with different
// counts and divides the difference, so start-up and tear-down drop out).
//
//   instruction_driver roundtrip REPORT_SIZE COUNT   status-only blocking call
//   instruction_driver floor REPORT_SIZE COUNT       the same request and answer through
//                                                     the floor design (floor_link.h)
//   instruction_driver packets REPORT_SIZE COUNT     cut + join of a 1 KiB frame
//   instruction_driver bulkread REPORT_SIZE COUNT    32 KiB EEPROM read over bulk,
//                                                     answered by the virtual adapter
//
// Exits 1 on a usage error, 2 when an operation fails.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/floor_link.h"
#include "common/byte_buffer.h"
#include "link/usb_transfer_protocol.h"
#include "protocol/command_codes.h"
#include "protocol/status_code.h"
#include "sdk/velmo_sdk.h"
#include "sim/adapter/virtual_adapter.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.hpp"

namespace {

using velmo::ByteBuffer;

constexpr auto kStatusOnly = velmo::cmd::SET_I2C_SPI_UART_GPIO_VOLTAGE;

vusb::DeviceSpec countAdapter(std::uint32_t reportSize) {
  vusb::DeviceSpec spec;
  spec.vendorId = 0x1209;
  spec.productId = reportSize == 64 ? 0x0001 : 0x0002;
  spec.path = "count-adapter";
  spec.reportSize = reportSize;
  return spec;
}

// The scripted device answers every status-only request at once, inside the
// host's hid_write (vusb::ScriptedAdapter::onOutputReport, the entry point
// instruction_counts.py leaves out of the host's count).
void answerStatusOnly(vusb::ScriptedAdapter& adapter) {
  adapter.expect(vusb::ScriptedAdapter::Expectation::command(kStatusOnly.id())
                     .replyEchoId(ByteBuffer{0, 0, kStatusOnly.code, kStatusOnly.group, 0, 0})
                     .times(std::numeric_limits<std::size_t>::max()));
}

int roundTrips(std::uint32_t reportSize, long count) {
  const vusb::DeviceSpec spec = countAdapter(reportSize);
  vusb::VirtualDevice device(spec);
  vusb::ScriptedAdapter adapter(device.id());
  answerStatusOnly(adapter);
  velmo::VelmoSDK sdk(2000);
  if (!sdk.connect(spec.path)) return 2;
  for (long i = 0; i < count; ++i) {
    if (sdk.i2cSetBusVoltage(3300, false) != velmo::StatusCode::SUCCESS) return 2;
  }
  sdk.disconnect();
  return 0;
}

int floorRoundTrips(std::uint32_t reportSize, long count) {
  const vusb::DeviceSpec spec = countAdapter(reportSize);
  vusb::VirtualDevice device(spec);
  vusb::ScriptedAdapter adapter(device.id());
  answerStatusOnly(adapter);
  bench::FloorLink link(spec.path, reportSize);
  if (!link.connected()) return 2;
  // What VelmoSDK::i2cSetBusVoltage(3300, false) sends.
  std::array<std::uint8_t, 7> frame{0, 0, kStatusOnly.code, kStatusOnly.group, 0xE4, 0x0C, 0};
  for (long i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint16_t>(i % 0xFFFF + 1);
    frame[0] = static_cast<std::uint8_t>(id & 0xFF);
    frame[1] = static_cast<std::uint8_t>(id >> 8);
    if (!link.roundTrip(frame)) return 2;
  }
  return 0;
}

int packets(std::uint32_t reportSize, long count) {
  const velmo::UsbTransferProtocol protocol(reportSize);
  ByteBuffer frame(1024);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  // As the link does it: the packet list and the joined frame keep their
  // buffers from one frame to the next.
  std::vector<ByteBuffer> out;
  velmo::InboundFrame in;
  for (long i = 0; i < count; ++i) {
    const std::size_t written = protocol.writeUsbOutTransferPackets(out, frame);
    bool complete = false;
    for (std::size_t p = 0; p < written; ++p) complete = protocol.receiveUsbInTransferPackets(in, out[p]);
    if (!complete || in.bytes.size() != frame.size()) return 2;
    in.bytes.clear();
  }
  return 0;
}

int bulkReads(std::uint32_t reportSize, long count) {
  vadapter::SceneSpec scene = vadapter::defaultScene();
  scene.reportSize = reportSize;
  vadapter::VirtualAdapter adapter(scene, "count-virtual-adapter");
  velmo::VelmoSDK sdk(2000);
  if (!sdk.connect("count-virtual-adapter") || sdk.i2cControllerInit(0, 400000, 5) != velmo::StatusCode::SUCCESS) {
    return 2;
  }
  const std::vector<std::uint8_t> subaddress{0x00, 0x00};
  ByteBuffer out;
  constexpr std::uint16_t kLength = 32 * 1024;
  for (long i = 0; i < count; ++i) {
    if (sdk.i2cReadBulk(0, 0x50, subaddress, kLength, out, false) != velmo::StatusCode::SUCCESS ||
        out.size() != kLength) {
      return 2;
    }
  }
  sdk.disconnect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s roundtrip|floor|packets|bulkread 64|1024 COUNT\n", argv[0]);
    return 1;
  }
  const std::string_view mode = argv[1];
  const long reportSize = std::strtol(argv[2], nullptr, 10);
  const long count = std::strtol(argv[3], nullptr, 10);
  if ((reportSize != 64 && reportSize != 1024) || count < 0) return 1;
  if (mode == "roundtrip") return roundTrips(static_cast<std::uint32_t>(reportSize), count);
  if (mode == "floor") return floorRoundTrips(static_cast<std::uint32_t>(reportSize), count);
  if (mode == "packets") return packets(static_cast<std::uint32_t>(reportSize), count);
  if (mode == "bulkread") return bulkReads(static_cast<std::uint32_t>(reportSize), count);
  return 1;
}
