// The virtual adapter on the virtual USB layer, driven by the real link and
// SDK: frames across many reports, the bulk pipe, notifications, faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/byte_order.h"
#include "link/communication_manager.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "sdk/velmo_sdk.h"
#include "sim/adapter/models/eeprom_24xx.h"
#include "sim/adapter/virtual_adapter.h"
#include "tests/cpp/wait_until.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velmo::testsupport::waitUntil;
namespace cmd = velmo::cmd;

// No part takes time here: these tests are about frames and reports.
SceneSpec sceneOfModel(std::uint32_t reportSize) {
  // Runs the virtual adapter behind the virtual USB layer and talks to it through the real link
  // layer and SDK. Each fixture resets the virtual USB state, creates an adapter under a name and
  // connects to that name. The link's callback collects every answer and notification frame under
  // a mutex, and tests take them out with exchange or awaitFrame. Large transfers either cross
  // many reports as split frames, checked at 64- and 1024-byte report sizes, or go over the bulk
  // pipe: a short frame announces the length and the data follows through sendPayload or
  // receivePayload. The helper here keeps the default scene and sets only the report size and a
  // zero time scale.
  SceneSpec scene = defaultScene();
  scene.reportSize = reportSize;
  scene.timeScale = 0;
  return scene;
}

// The link layer talking to a virtual adapter, frames collected.
class AdapterLinkThreaded : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // The virtual USB state is reset before the adapter registers under its name, and connect then
  // uses that same name.
  void SetUp() override {
    vusb_reset();
    adapter = std::make_unique<VirtualAdapter>(sceneOfModel(GetParam()), "adapter-under-test");
    // This lock pairs with the ones in exchange and awaitFrame, which read frames from the test
    // thread.
    link.assignCallback([this](const velmo::ByteBuffer& frame) {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
    });
    ASSERT_TRUE(link.connect("adapter-under-test", ""));
  }
  // Reverse of SetUp: disconnect, destroy the adapter, then clear the virtual USB state for the
  // next test.
  void TearDown() override {
    link.disconnect();
    adapter.reset();
    vusb_reset();
  }

  // Sends a request and waits for `count` frames in all.
  std::vector<Bytes> exchange(velmo::Command command, const Bytes& payload, std::size_t count = 1) {
    // Request layout: a two-byte transaction id 0x0101, the command code, the command group, then
    // the payload.
    Bytes frame;
    frame.reserve(4 + payload.size());
    velmo::wire::putU16(frame, 0x0101);
    frame.push_back(command.code);
    frame.push_back(command.group);
    frame.insert(frame.end(), payload.begin(), payload.end());
    EXPECT_TRUE(link.sendRequest(frame));
    // Waits for at least count frames in all; any frames still held from earlier requests count
    // toward it.
    EXPECT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return frames.size() >= count;
    }));
    std::lock_guard lock(mutex);
    // All collected frames are handed back and the list is emptied, so the next call starts fresh.
    auto taken = frames;
    frames.clear();
    return taken;
  }

  std::unique_ptr<VirtualAdapter> adapter;
  velmo::CommunicationManager link;
  std::mutex mutex;
  std::vector<Bytes> frames;
};

// Ten-byte I2C header: a leading 0, the length, the target address, the subaddress size, the
// subaddress folded into one 32-bit value with its first byte most significant ({0x01, 0x00}
// becomes 0x100), and a trailing 0.
Bytes i2cHeader(std::uint16_t length, std::uint8_t address, Bytes sub) {
  Bytes header{0};
  velmo::wire::putU16(header, length);
  header.push_back(address);
  header.push_back(static_cast<std::uint8_t>(sub.size()));
  std::uint32_t folded = 0;
  for (const auto b : sub) folded = (folded << 8) | b;
  velmo::wire::putU32(header, folded);
  header.push_back(0);
  return header;
}

TEST_P(AdapterLinkThreaded, LargeFramesCrossManyReportsBothWays) {
  exchange(cmd::I2C_CONTROLLER_INIT, {0, 0x80, 0x1A, 0x06, 0x00, 5});
  // Writes the 64 bytes 0x80..0xBF to the EEPROM at 0x50, starting at subaddress 0x0100.
  Bytes write = i2cHeader(64, 0x50, {0x01, 0x00});
  for (int i = 0; i < 64; ++i) write.push_back(static_cast<std::uint8_t>(0x80 + i));
  EXPECT_EQ(velmo::frameStatus(exchange(cmd::I2C_WRITE, write).at(0)), 0);
  // A 1024-byte read answer is larger than a 64-byte report, so at that size it spans many
  // reports.
  const Bytes read = exchange(cmd::I2C_READ, i2cHeader(1024, 0x50, {0x01, 0x00})).at(0);
  // Nine bytes of answer header come before the data.
  ASSERT_EQ(read.size(), 9u + 1024);
  EXPECT_EQ(read[9], 0x80);
  EXPECT_EQ(read[9 + 63], 0x80 + 63);
  // Past the 64 written bytes the EEPROM is still erased.
  EXPECT_EQ(read[9 + 64], 0xFF);
}

TEST_P(AdapterLinkThreaded, NotificationsFollowTheirResponse) {
  exchange(cmd::UART_INIT, {10, 0, 0, 1, 0});
  Bytes message{3, 0, 'a', 'b', 'c'};
  // Two frames are awaited: the response and a notification.
  const auto got = exchange(cmd::UART_SEND_MESSAGE, message, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(velmo::frameTransactionId(got[0]), 0x0101);
  // The notification has zeros where the transaction id goes and ends with the message's length
  // and bytes exactly as sent.
  EXPECT_EQ(got[1], (Bytes{0, 0, 0x81, 0x10, 0, 0, 3, 0, 'a', 'b', 'c'}));
}

// Waits for the answer of a bulk write (it comes once the data arrived).
Bytes awaitFrame(std::mutex& mutex, std::vector<Bytes>& frames) {
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return !frames.empty();
  }));
  std::lock_guard lock(mutex);
  // Only the first frame is kept; if the wait timed out, an empty vector comes back.
  Bytes first = frames.empty() ? Bytes{} : frames.front();
  frames.clear();
  return first;
}

TEST_P(AdapterLinkThreaded, BulkReadOf32KiBFromTheEeprom) {
  ASSERT_TRUE(link.isBulkAvailable());
  Bytes data(32768);
  // i ^ (i >> 8) keeps the pattern from repeating every 256 bytes, so a block at the wrong offset
  // would show: 0x0101 gives 0x00, while 0x0001 gives 0x01.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  // The EEPROM model at 0x50 on bus 0 is filled directly inside withFirmware; the cast relies on
  // that device being an Eeprom24xx.
  adapter->withFirmware([&](Firmware& fw) {
    static_cast<Eeprom24xx*>(fw.i2c[0].targets.at(0x50).device.get())->load(0, data);
    return 0;
  });
  exchange(cmd::I2C_CONTROLLER_INIT, {0, 0x80, 0x1A, 0x06, 0x00, 5});
  const Bytes answer = exchange(cmd::I2C_READ_BULK, i2cHeader(32768, 0x50, {0x00, 0x00})).at(0);
  // The answer frame carries the byte count at offset 7; the data itself arrives on the bulk pipe.
  ASSERT_EQ(velmo::wire::getU16(answer, 7), 32768);
  Bytes back(32768);
  // If the receive fails, the link's bulk error is printed with the failure.
  ASSERT_TRUE(link.receivePayload(back.data(), back.size(), 2000)) << link.bulkError();
  EXPECT_EQ(back, data);
}

TEST_P(AdapterLinkThreaded, BulkWriteThenReadOfTheEmulatedTargetMemory) {
  // bus A, address 0x42, 7-bit, 16-bit layout, model MEMORY
  exchange(cmd::I2C_TARGET_INIT, {0, 0x42, 0x00, 0, 1, 0, 0});
  Bytes data(32768);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  // Built by hand with transaction id 0x0202, because its answer comes only after the bulk data,
  // which exchange cannot wait for.
  const Bytes frame{0x02, 0x02, cmd::I2C_TARGET_WRITE_MEMORY.code, cmd::I2C_TARGET_WRITE_MEMORY.group, 0x00, 0x10,
                    0x00, 0x80};  // address 0x1000, length 32768
  ASSERT_TRUE(link.sendRequest(frame));
  // The 32 KiB of data follows the request on the bulk OUT pipe.
  ASSERT_TRUE(link.sendPayload(data.data(), data.size(), 2000));
  EXPECT_EQ(velmo::frameStatus(awaitFrame(mutex, frames)), 0);
  const Bytes answer = exchange(cmd::I2C_TARGET_READ_MEMORY, {0x00, 0x10, 0x00, 0x80}).at(0);
  // This answer holds the count at offset 8, one byte later than the I2C bulk read's.
  ASSERT_EQ(velmo::wire::getU16(answer, 8), 32768);
  Bytes back(32768);
  ASSERT_TRUE(link.receivePayload(back.data(), back.size(), 2000)) << link.bulkError();
  EXPECT_EQ(back, data);
}

TEST_P(AdapterLinkThreaded, FaultsShapeTheAnswer) {
  // A Status fault on GET_USB_CONFIG turns its next answer into the six-byte frame below.
  adapter->addFault({FaultKind::Status, cmd::GET_USB_CONFIG.id(), 0x0102, 1});
  EXPECT_EQ(exchange(cmd::GET_USB_CONFIG, {}).at(0), (Bytes{0x01, 0x01, 0x0E, 0x04, 0x02, 0x01}));
  // The NoAnswer fault swallows the request that follows, transaction 0x0303.
  adapter->addFault({FaultKind::NoAnswer, 0, 0, 1});
  Bytes frame = velmo::beginRequest(0x0303, cmd::GET_USB_CONFIG);
  ASSERT_TRUE(link.sendRequest(frame));
  const auto got = exchange(cmd::GET_USB_CONFIG, {});  // only this one is answered
  ASSERT_EQ(got.size(), 1u);
  // The one answer received belongs to 0x0101; nothing came back for 0x0303.
  EXPECT_EQ(velmo::frameTransactionId(got[0]), 0x0101);
  // Both injected faults were applied, one per request.
  EXPECT_EQ(adapter->stats().faultsApplied, 2u);
}

// Report sizes: 64 splits frames across many reports, 1024 across fewer.
INSTANTIATE_TEST_SUITE_P(Models, AdapterLinkThreaded, ::testing::Values(64u, 1024u));

// With usb_timing the answers leave from the adapter's worker thread, each
// no earlier than the next (micro)frame plus the transfer's bus time; the
// adapter's own account says so, to the nanosecond it computed.
struct UsbTimingCase {
  UsbTiming timing;
  std::uint64_t frameNs;
};

class AdapterUsbTimingThreaded : public ::testing::TestWithParam<UsbTimingCase> {};

TEST_P(AdapterUsbTimingThreaded, AnswersComeAfterTheFrameAndTheBusTime) {
  vusb_reset();
  SceneSpec scene = defaultScene();
  scene.usbTiming = GetParam().timing;
  VirtualAdapter adapter(scene, "adapter-timed");
  velmo::VelmoSDK sdk(2000);
  ASSERT_TRUE(sdk.connect("adapter-timed"));
  ASSERT_EQ(sdk.i2cControllerInit(0, 100000, 5), velmo::StatusCode::SUCCESS);
  velmo::ByteBuffer out;
  // Three rounds, each measured as the difference of stats taken before and after it, so earlier
  // traffic does not count.
  for (int i = 0; i < 3; ++i) {
    const AdapterStats before = adapter.stats();
    // Writes subaddress 0x00 to 0x48 and reads two bytes; 0x19,0x00 matches the LM75 reading of 50
    // half degrees above.
    ASSERT_EQ(sdk.i2cRead(0, 0x48, Bytes{0x00}, 2, out, false), velmo::StatusCode::SUCCESS);
    EXPECT_EQ(out, (Bytes{0x19, 0x00}));
    const AdapterStats after = adapter.stats();
    // Address, pointer, address again, two bytes: 5 bytes of 9 bits at 100 kHz.
    EXPECT_EQ(after.busTimeNs - before.busTimeNs, 450'000u);
    // 45 bits at 10 µs each make the 450,000 ns; the modelled time adds the wait for the next USB
    // frame, so it lies above that and at most one frame period later: 1 ms at full speed, 125 µs
    // at high speed.
    const std::uint64_t modelled = after.modelledNs - before.modelledNs;
    EXPECT_GT(modelled, 450'000u);
    EXPECT_LE(modelled, 450'000u + GetParam().frameNs);
    // The adapter reports the frame period it used.
    EXPECT_EQ(after.usbFrameNs, GetParam().frameNs);
  }
  sdk.disconnect();
  vusb_reset();
}

INSTANTIATE_TEST_SUITE_P(Speeds, AdapterUsbTimingThreaded,
                         ::testing::Values(UsbTimingCase{UsbTiming::FullSpeed, 1'000'000},
                                           UsbTimingCase{UsbTiming::HighSpeed, 125'000}));

TEST(AdapterSdkThreaded, BlockingCallsOnTheDefaultScene) {
  vusb_reset();
  // Written and read back at once: no write cycle in the way.
  SceneSpec scene = defaultScene();
  scene.timeScale = 0;
  VirtualAdapter adapter(scene, "adapter-sdk");
  velmo::VelmoSDK sdk(2000);
  ASSERT_TRUE(sdk.connect("adapter-sdk"));
  velmo::VelmoSDK::DeviceInfo info;
  EXPECT_EQ(sdk.getDeviceInfo(info), velmo::StatusCode::SUCCESS);
  EXPECT_EQ(info.product_name, "Trevet virtual adapter");
  EXPECT_EQ(sdk.i2cControllerInit(1, 100000, 5), velmo::StatusCode::SUCCESS);
  const Bytes at6{0x06};
  const Bytes at0{0x00};
  const Bytes data{1, 2, 3, 4};
  // Four bytes at subaddress 0x06 to the target at 0x50 on bus 1.
  EXPECT_EQ(sdk.i2cWrite(1, 0x50, at6, data, false), velmo::StatusCode::SUCCESS);
  velmo::ByteBuffer page;
  EXPECT_EQ(sdk.i2cRead(1, 0x50, at0, 8, page, false), velmo::StatusCode::SUCCESS);
  // The target wraps within an 8-byte page, as in the EEPROM page-write case: 1 and 2 at 0x06 and
  // 0x07, 3 and 4 at 0x00 and 0x01.
  EXPECT_EQ(page, (Bytes{3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}));
  sdk.disconnect();
  vusb_reset();
}

}  // namespace
}  // namespace vadapter
