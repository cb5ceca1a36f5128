// Round trips of blocking calls through the whole native stack (VelmoSDK,
// encoders, framing, HID driver and reader thread) against a scripted adapter
// on the virtual USB layer. What is measured is the host-side cost: the
// virtual device answers at once, so real USB latency is not part of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/floor_link.h"
#include "common/byte_buffer.h"
#include "protocol/command_codes.h"
#include "protocol/status_code.h"
#include "sdk/velmo_sdk.h"
#include "sim/adapter/virtual_adapter.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.hpp"

namespace {

using velmo::ByteBuffer;
using velmo::StatusCode;
using vusb::ScriptedAdapter;

constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

// One virtual adapter of the given report size with a connected VelmoSDK.
struct Bench {
  explicit Bench(std::uint32_t reportSize) {
    vusb::DeviceSpec spec;
    spec.vendorId = 0x1209;
    spec.productId = reportSize == 64 ? 0x0001 : 0x0002;
    spec.path = "bench-adapter";
    spec.serialNumber = L"BENCH";
    spec.reportSize = reportSize;
    device = vusb::VirtualDevice(spec);
    adapter = std::make_unique<ScriptedAdapter>(device.id());
  }

  bool connect() { return sdk.connect("bench-adapter"); }

  vusb::VirtualDevice device;
  std::unique_ptr<ScriptedAdapter> adapter;
  velmo::VelmoSDK sdk{2000};
};

// Response header template; the adapter puts the request's id in bytes 0-1.
ByteBuffer response(velmo::Command command, const ByteBuffer& body = {}) {
  ByteBuffer frame(6 + body.size(), 0);
  frame[2] = command.code;
  frame[3] = command.group;
  std::copy(body.begin(), body.end(), frame.begin() + 6);
  return frame;
}

void BM_StatusOnlyRoundTrip(benchmark::State& state) {
  Bench bench(static_cast<std::uint32_t>(state.range(0)));
  bench.adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::SET_I2C_SPI_UART_GPIO_VOLTAGE.id())
                            .replyEchoId(response(velmo::cmd::SET_I2C_SPI_UART_GPIO_VOLTAGE))
                            .times(kForever));
  if (!bench.connect()) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  for (auto _ : state) {
    if (bench.sdk.i2cSetBusVoltage(3300, false) != StatusCode::SUCCESS) {
      state.SkipWithError("status-only call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusOnlyRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

// The same request and answer through the floor design (bench/floor_link.h:
// hid_write, a reader thread's hid_read, one wake-up of the caller), on the
// same scripted device: the reference for the round trip above.
void BM_FloorRoundTrip(benchmark::State& state) {
  const auto reportSize = static_cast<std::uint32_t>(state.range(0));
  Bench bench(reportSize);
  const auto command = velmo::cmd::SET_I2C_SPI_UART_GPIO_VOLTAGE;
  bench.adapter->expect(
      ScriptedAdapter::Expectation::command(command.id()).replyEchoId(response(command)).times(kForever));
  bench::FloorLink link("bench-adapter", reportSize);
  if (!link.connected()) {
    state.SkipWithError("could not open the virtual adapter");
    return;
  }
  // What VelmoSDK::i2cSetBusVoltage(3300, false) sends.
  std::array<std::uint8_t, 7> frame{0, 0, command.code, command.group, 0xE4, 0x0C, 0};
  std::uint16_t id = 0;
  for (auto _ : state) {
    id = static_cast<std::uint16_t>(id % 0xFFFF + 1);  // 0 is a notification's
    frame[0] = static_cast<std::uint8_t>(id & 0xFF);
    frame[1] = static_cast<std::uint8_t>(id >> 8);
    if (!link.roundTrip(frame)) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

void BM_I2cRead1KiB(benchmark::State& state) {
  Bench bench(static_cast<std::uint32_t>(state.range(0)));
  ByteBuffer body{0, 0, 0};  // transfer parameters
  for (int i = 0; i < 1024; ++i) body.push_back(static_cast<std::uint8_t>(i));
  bench.adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::I2C_READ.id())
                            .replyEchoId(response(velmo::cmd::I2C_READ, body))
                            .times(kForever));
  if (!bench.connect()) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  const std::vector<std::uint8_t> subaddress{0x00, 0x10};
  ByteBuffer out;
  for (auto _ : state) {
    if (bench.sdk.i2cRead(0, 0x50, subaddress, 1024, out, false) != StatusCode::SUCCESS || out.size() != 1024) {
      state.SkipWithError("i2cRead failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_I2cRead1KiB)->Arg(64)->Arg(1024)->UseRealTime();

void BM_SpiTransfer1KiB(benchmark::State& state) {
  Bench bench(static_cast<std::uint32_t>(state.range(0)));
  ByteBuffer body{0x00, 0x04};  // received count 1024, little-endian
  for (int i = 0; i < 1024; ++i) body.push_back(static_cast<std::uint8_t>(255 - (i & 0xFF)));
  bench.adapter->expect(ScriptedAdapter::Expectation::command(velmo::cmd::SPI_TRANSFER.id())
                            .replyEchoId(response(velmo::cmd::SPI_TRANSFER, body))
                            .times(kForever));
  if (!bench.connect()) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  const std::vector<std::uint8_t> data(1024, 0xA5);
  ByteBuffer out;
  for (auto _ : state) {
    if (bench.sdk.spiTransfer(data, out, 1024) != StatusCode::SUCCESS || out.size() != 1024) {
      state.SkipWithError("spiTransfer failed");
      break;
    }
  }
  // Both directions move 1 KiB per call.
  state.SetBytesProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_SpiTransfer1KiB)->Arg(64)->Arg(1024)->UseRealTime();

// The same calls answered by the virtual adapter's firmware instead of a
// script: the difference to the figures above is the adapter's own cost.
struct AdapterBench {
  explicit AdapterBench(std::uint32_t reportSize) : adapter(sceneOf(reportSize), "bench-virtual-adapter") {}

  static vadapter::SceneSpec sceneOf(std::uint32_t reportSize) {
    vadapter::SceneSpec scene = vadapter::defaultScene();
    scene.reportSize = reportSize;
    return scene;
  }

  vadapter::VirtualAdapter adapter;
  velmo::VelmoSDK sdk{2000};
};

void BM_VirtualAdapterStatusOnlyRoundTrip(benchmark::State& state) {
  AdapterBench bench(static_cast<std::uint32_t>(state.range(0)));
  if (!bench.sdk.connect("bench-virtual-adapter")) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  for (auto _ : state) {
    if (bench.sdk.i2cSetBusVoltage(3300, false) != StatusCode::SUCCESS) {
      state.SkipWithError("status-only call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VirtualAdapterStatusOnlyRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

void BM_VirtualAdapterEepromRead1KiB(benchmark::State& state) {
  AdapterBench bench(static_cast<std::uint32_t>(state.range(0)));
  if (!bench.sdk.connect("bench-virtual-adapter") || bench.sdk.i2cControllerInit(0, 400000, 5) != StatusCode::SUCCESS) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  const std::vector<std::uint8_t> subaddress{0x00, 0x10};
  ByteBuffer out;
  for (auto _ : state) {
    if (bench.sdk.i2cRead(0, 0x50, subaddress, 1024, out, false) != StatusCode::SUCCESS || out.size() != 1024) {
      state.SkipWithError("EEPROM read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_VirtualAdapterEepromRead1KiB)->Arg(64)->Arg(1024)->UseRealTime();

// Several adapters, one per thread, each with its own SDK: the calls per
// second of all threads together (items/s), beside one adapter on one thread.
// The adapters share nothing but the virtual USB layer, so the rate should
// grow with the threads until the cores run out.
void BM_VirtualAdaptersInParallel(benchmark::State& state) {
  const std::string path = "bench-parallel-" + std::to_string(state.thread_index());
  vadapter::VirtualAdapter adapter(AdapterBench::sceneOf(64), path);
  velmo::VelmoSDK sdk{2000};
  if (!sdk.connect(path)) {
    state.SkipWithError("could not connect to the virtual adapter");
    return;
  }
  for (auto _ : state) {
    if (sdk.i2cSetBusVoltage(3300, false) != StatusCode::SUCCESS) {
      state.SkipWithError("status-only call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VirtualAdaptersInParallel)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
