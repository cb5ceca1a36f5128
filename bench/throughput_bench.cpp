// Throughput of 32 KiB moved through the whole native stack against a
// scripted adapter on the virtual USB layer: in one bulk command (frame over
// HID, data over the vendor bulk endpoints), and the same amount as 32 HID
// transfers of 1 KiB. The virtual device answers at once and copies in
// memory, so this measures the host-side cost of each path, not USB speed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/byte_buffer.h"
#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/status_code.h"
#include "sdk/velmo_sdk.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.hpp"

namespace {

using velmo::ByteBuffer;
using velmo::StatusCode;
using vusb::ScriptedAdapter;

constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kTotal = 32 * 1024;
constexpr std::size_t kHidChunk = 1024;

// One virtual adapter with the vendor bulk interface and a connected VelmoSDK.
struct Bench {
  // The spec always includes the vendor bulk interfaces, so the HID-only benchmarks run on the
  // same device as the bulk ones. Product id 0x0001 goes with 64-byte reports and 0x0002 with any
  // other size.
  explicit Bench(std::uint32_t reportSize) {
    vusb::DeviceSpec spec;
    spec.vendorId = 0x1209;
    spec.productId = reportSize == 64 ? 0x0001 : 0x0002;
    spec.path = "throughput-adapter";
    spec.serialNumber = L"THROUGHPUT";
    spec.reportSize = reportSize;
    spec.usbInterfaces = vusb::hidAndVendorBulkInterfaces();
    device = vusb::VirtualDevice(spec);
    adapter = std::make_unique<ScriptedAdapter>(device.id());
  }

  // Success needs both the HID connection and the SDK's report that bulk transport is usable, so a
  // device without working bulk fails here, even for the HID benchmarks.
  bool connect() { return sdk.connect("throughput-adapter") && sdk.isBulkTransportAvailable(); }

  // Answers the capability query once: every I2C command bulk-capable, no size limit.
  void enableBulk() {
    // The 6-byte header, the six body bytes, then 00 00 from putU16 and FF FF FF FF from putU32,
    // both little-endian: an 18-byte answer.
    ByteBuffer report = response(velmo::cmd::GET_BULK_CAPABILITIES, {0, 1, 0, 0, 1, 2});
    velmo::wire::putU16(report, 0);
    velmo::wire::putU32(report, 0xFFFFFFFF);
    adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::GET_BULK_CAPABILITIES.id()).replyEchoId(report));
  }

  // Response header template; the adapter puts the request's id in bytes 0-1.
  static ByteBuffer response(velmo::Command command, const ByteBuffer& body = {}) {
    // Bytes 0-1 stay zero for the adapter to fill with the request's id. Bytes 4-5 stay zero,
    // which is the zero status that a successful answer carries after the id and command.
    ByteBuffer frame(6, 0);
    frame[2] = command.code;
    frame[3] = command.group;
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  }

  vusb::VirtualDevice device;
  std::unique_ptr<ScriptedAdapter> adapter;
  velmo::VelmoSDK sdk{2000};
};

// Byte i is i*7 cut to 8 bits: i=40 gives 280, stored as 24. The pattern repeats every 256 bytes.
ByteBuffer pattern(std::size_t size) {
  ByteBuffer bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

void BM_BulkWrite32KiB(benchmark::State& state) {
  Bench bench(static_cast<std::uint32_t>(state.range(0)));
  // The capability answer is scripted before connect(), which checks isBulkTransportAvailable.
  bench.enableBulk();
  bench.adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::I2C_WRITE_BULK.id())
                            .replyEchoId(Bench::response(velmo::cmd::I2C_WRITE_BULK))
                            .times(kForever));
  if (!bench.connect()) {
    state.SkipWithError("could not connect to the virtual adapter with its bulk interface");
    return;
  }
  const ByteBuffer data = pattern(kTotal);
  for (auto _ : state) {
    if (bench.sdk.i2cWriteBulk(0, 0x50, {}, data, false) != StatusCode::SUCCESS) {
      state.SkipWithError("i2cWriteBulk failed");
      break;
    }
    // The virtual device keeps what it received; do not let that pile up.
    vusb_bulk_out_clear(bench.device.id());
  }
  // The adapter's whole request log, counted once at the end: a total over the run, not a rate per
  // iteration.
  state.counters["requests"] = static_cast<double>(bench.adapter->requests().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BulkWrite32KiB)->Arg(64)->Arg(1024)->UseRealTime();

void BM_BulkRead32KiB(benchmark::State& state) {
  Bench bench(static_cast<std::uint32_t>(state.range(0)));
  bench.enableBulk();
  const ByteBuffer data = pattern(kTotal);
  // The 6-byte header, one zero byte, then the length: 32768 as putU16 gives 00 80. 32 KiB still
  // fits the 16-bit field, whose limit is 65535.
  ByteBuffer answer = Bench::response(velmo::cmd::I2C_READ_BULK, {0});
  velmo::wire::putU16(answer, static_cast<std::uint16_t>(kTotal));
  // The lambda below captures device, data and answer by reference. They live until this function
  // returns, which covers every call during the loop.
  const vusb_device_id device = bench.device.id();
  // The adapter queues the data on the bulk IN endpoint as it answers.
  bench.adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::I2C_READ_BULK.id())
                            .replyWith([&](const ScriptedAdapter::Bytes& request) {
                              // The data is queued before the answer frame is returned, so the 32
                              // KiB already wait on bulk IN when the SDK gets the answer and reads
                              // them.
                              vusb_bulk_in_queue(device, data.data(), data.size());
                              ScriptedAdapter::Bytes frame = answer;
                              // The request's transaction id is copied by hand, as replyEchoId
                              // does. at() throws if the request is shorter than two bytes.
                              frame[0] = request.at(0);
                              frame[1] = request.at(1);
                              return std::vector<ScriptedAdapter::Bytes>{frame};
                            })
                            .times(kForever));
  if (!bench.connect()) {
    state.SkipWithError("could not connect to the virtual adapter with its bulk interface");
    return;
  }
  ByteBuffer out;
  for (auto _ : state) {
    if (bench.sdk.i2cReadBulk(0, 0x50, {}, static_cast<std::uint16_t>(kTotal), out, false) != StatusCode::SUCCESS ||
        out.size() != kTotal) {
      state.SkipWithError("i2cReadBulk failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BulkRead32KiB)->Arg(64)->Arg(1024)->UseRealTime();

// Each iteration makes kTotal / kHidChunk = 32 calls, so the bytes counted match the bulk
// benchmarks.
void BM_HidWrite32KiBIn1KiB(benchmark::State& state) {
  Bench bench(static_cast<std::uint32_t>(state.range(0)));
  bench.adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::I2C_WRITE.id())
                            .replyEchoId(Bench::response(velmo::cmd::I2C_WRITE))
                            .times(kForever));
  if (!bench.connect()) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  const ByteBuffer data = pattern(kHidChunk);
  for (auto _ : state) {
    for (std::size_t moved = 0; moved < kTotal; moved += kHidChunk) {
      if (bench.sdk.i2cWrite(0, 0x50, {}, data, false) != StatusCode::SUCCESS) {
        state.SkipWithError("i2cWrite failed");
        // This is return, not break: break would leave only the inner loop and the outer loop
        // would go on. It also skips SetBytesProcessed.
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_HidWrite32KiBIn1KiB)->Arg(64)->Arg(1024)->UseRealTime();

void BM_HidRead32KiBIn1KiB(benchmark::State& state) {
  Bench bench(static_cast<std::uint32_t>(state.range(0)));
  // Three parameter bytes plus 1024 data bytes make a 1027-byte body, and the 6-byte header brings
  // the answer frame to 1033 bytes.
  ByteBuffer body{0, 0, 0};  // transfer parameters
  const ByteBuffer data = pattern(kHidChunk);
  body.insert(body.end(), data.begin(), data.end());
  bench.adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::I2C_READ.id())
                            .replyEchoId(Bench::response(velmo::cmd::I2C_READ, body))
                            .times(kForever));
  if (!bench.connect()) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  ByteBuffer out;
  for (auto _ : state) {
    for (std::size_t moved = 0; moved < kTotal; moved += kHidChunk) {
      // Each 1 KiB call must give back exactly 1024 bytes. A short answer fails the run instead of
      // being counted as data moved.
      if (bench.sdk.i2cRead(0, 0x50, {}, static_cast<std::uint16_t>(kHidChunk), out, false) != StatusCode::SUCCESS ||
          out.size() != kHidChunk) {
        state.SkipWithError("i2cRead failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_HidRead32KiBIn1KiB)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
