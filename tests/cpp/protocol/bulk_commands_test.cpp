/*
 * Tests the bulk-path protocol in two layers: the encoders that build the HID frames announcing a
 * bulk transfer, pinned against golden bytes and against their size limits, and the VelmoAsyncSDK
 * methods that send such a frame over HID and then push any write payload over a vendor bulk OUT
 * endpoint of a virtual USB device. The parameterized fixture builds a fresh virtual device,
 * scripted adapter and SDK for each test, with or without the vendor bulk interface. Shared tables
 * of valid and invalid calls are reused across tests to pin the order of checks: connection first,
 * then bulk interface, then arguments.
 */
#include "protocol/bulk_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "golden_frame.h"
#include "protocol/target_commands.h"
#include "protocol/velmo_async_sdk.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.hpp"

namespace velmo {
namespace {

using testing::concat;
using testing::countingBytes;
using testing::expectGoldenFrames;
using testing::expectLimits;

// Passing no I3C flags leaves only the transfer kind in the frame's transfer byte, so the golden
// frames below can tell kinds apart.
constexpr auto kNone = I3cTransferFlags::NONE;
// Two-byte subaddress shared by the encoder and SDK tests; in the golden I2C write frame it shows
// up as 0x34 0x12, while in the I3C SDR frames it shows up as 0x12 0x34.
const ByteBuffer kSub{0x12, 0x34};
const ByteBuffer kThree{0xAA, 0xBB, 0xCC};

// Each entry names a case, builds a frame with an encoder and gives the exact expected bytes. The
// first two bytes are the request id, low byte first (10 gives 0x0A 0x00). Lengths are also low
// byte first: 4096 is 0x00 0x10, 8000 is 0x40 0x1F and 32767 is 0xFF 0x7F. Write payloads such as
// kThree never appear in the frames, but SPI read command bytes and SPI transfer sent bytes do.
TEST(BulkCommands, FramesCarryLengthsButNoBulkData) {
  expectGoldenFrames({
      {"capability query", [] { return encode::getBulkCapabilities(1); }, {0x01, 0x00, 0x0F, 0x04}},
      {"SPI write of 3 bytes: both lengths are the data size",
       [] { return encode::spiWriteBulk(2, kThree); },
       {0x02, 0x00, 0x07, 0x0D, 0x03, 0x00, 0x03, 0x00}},
      {"SPI read: command bytes in the frame, 4096 to read",
       [] {
         // Traced through the expected frame: id 0x03 0x00, two command bytes, command length 0x03
         // 0x00, read length 0x00 0x10 for 4096, then the three command bytes themselves.
         return encode::spiReadBulk(3, ByteBuffer{0x03, 0x00, 0x00}, 4096);
       },
       {0x03, 0x00, 0x08, 0x0D, 0x03, 0x00, 0x00, 0x10, 0x03, 0x00, 0x00}},
      {"SPI transfer: sent bytes in the frame",
       [] { return encode::spiTransferBulk(4, kThree, 8000); },
       {0x04, 0x00, 0x05, 0x0D, 0x03, 0x00, 0x40, 0x1F, 0xAA, 0xBB, 0xCC}},
      {"I2C write: transfer header, length = data size, no data",
       [] { return encode::i2cWriteBulk(5, 1, 0x50, kSub, kThree, true); },
       {0x05, 0x00, 0x07, 0x09, 0x01, 0x03, 0x00, 0x50, 0x02, 0x34, 0x12, 0x00, 0x00, 0x01}},
      {"I2C read",
       [] { return encode::i2cReadBulk(6, 0, 0x50, {}, 32768, false); },
       {0x06, 0x00, 0x08, 0x09, 0x00, 0x00, 0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"I3C SDR write: code 11, transfer byte 0",
       [] { return encode::i3cSdrWriteBulk(7, 0x08, kSub, kThree, kNone); },
       {0x07, 0x00, 0x0B, 0x19, 0x08, 0x00, 0x00, 0x02, 0x12, 0x34, 0x00, 0x00, 0x03, 0x00}},
      {"I3C SDR read: transfer byte 1, flags from bit 3",
       [] { return encode::i3cSdrReadBulk(8, 0x08, kSub, 100, I3cTransferFlags::START_WITH_7E); },
       {0x08, 0x00, 0x0B, 0x19, 0x08, 0x11, 0x00, 0x02, 0x12, 0x34, 0x00, 0x00, 0x64, 0x00}},
      {"I3C HDR-DDR write: transfer byte 2, command, no subaddress",
       [] { return encode::i3cHdrDdrWriteBulk(9, 0x08, 0x20, countingBytes(4), kNone); },
       {0x09, 0x00, 0x0B, 0x19, 0x08, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}},
      {"I3C HDR-DDR read: transfer byte 3",
       [] { return encode::i3cHdrDdrReadBulk(10, 0x08, 0xA0, 1024, kNone); },
       {0x0A, 0x00, 0x0B, 0x19, 0x08, 0x03, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}},
      {"I3C legacy I2C write: transfer byte 4",
       [] { return encode::i3cLegacyI2cWriteBulk(11, 0x50, ByteBuffer{0x01}, kThree, I3cTransferFlags::NONSTOP); },
       {0x0B, 0x00, 0x0B, 0x19, 0x50, 0x0C, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00}},
      {"I3C legacy I2C read: transfer byte 5",
       [] { return encode::i3cLegacyI2cReadBulk(12, 0x50, {}, 32767, kNone); },
       {0x0C, 0x00, 0x0B, 0x19, 0x50, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F}},
  });
}

// Each entry pairs the last argument an encoder accepts with the first one it refuses, as the
// names show. I2C and SPI data stop at 32768, I3C SDR and legacy at 32767, subaddresses at 4
// bytes, and SPI transfer sent bytes at 1024. HDR-DDR data must be even, so its limit is tested
// against 1026 rather than 1025, because 1025 would fail as odd anyway.
TEST(BulkCommands, SizeLimitsArePinnedFromBothSides) {
  const ByteBuffer max32k = countingBytes(32768);
  const ByteBuffer over32k = countingBytes(32769);
  const ByteBuffer max32kMinus1 = countingBytes(32767);
  const ByteBuffer kib = countingBytes(1024);
  const ByteBuffer overKib = countingBytes(1025);
  // 65535 is the largest value a 16-bit length field holds, so 65536 bytes of command cannot be
  // described in the frame.
  const ByteBuffer maxCommand = countingBytes(65535);
  const ByteBuffer overCommand = countingBytes(65536);
  const ByteBuffer fiveByteSub{1, 2, 3, 4, 5};
  const ByteBuffer fourByteSub{1, 2, 3, 4};
  expectLimits({
      {"I2C write 32768/32769", [&] { return encode::i2cWriteBulk(1, 0, 0x50, {}, max32k, false); },
       [&] { return encode::i2cWriteBulk(1, 0, 0x50, {}, over32k, false); }},
      {"I2C write 1/empty", [&] { return encode::i2cWriteBulk(1, 0, 0x50, {}, ByteBuffer{1}, false); },
       [&] { return encode::i2cWriteBulk(1, 0, 0x50, {}, ByteBuffer{}, false); }},
      {"I2C read 32768/32769", [] { return encode::i2cReadBulk(1, 0, 0x50, {}, 32768, false); },
       [] { return encode::i2cReadBulk(1, 0, 0x50, {}, 32769, false); }},
      {"I2C read 1/0", [] { return encode::i2cReadBulk(1, 0, 0x50, {}, 1, false); },
       [] { return encode::i2cReadBulk(1, 0, 0x50, {}, 0, false); }},
      {"I2C subaddress 4/5", [&] { return encode::i2cReadBulk(1, 0, 0x50, fourByteSub, 1, false); },
       [&] { return encode::i2cReadBulk(1, 0, 0x50, fiveByteSub, 1, false); }},
      {"SPI write 32768/32769", [&] { return encode::spiWriteBulk(1, max32k); },
       [&] { return encode::spiWriteBulk(1, over32k); }},
      {"SPI write 1/empty", [&] { return encode::spiWriteBulk(1, ByteBuffer{1}); },
       [&] { return encode::spiWriteBulk(1, ByteBuffer{}); }},
      {"SPI read 32768/32769", [] { return encode::spiReadBulk(1, {}, 32768); },
       [] { return encode::spiReadBulk(1, {}, 32769); }},
      {"SPI read 1/0", [] { return encode::spiReadBulk(1, {}, 1); }, [] { return encode::spiReadBulk(1, {}, 0); }},
      {"SPI read command bytes 65535/65536 (the length field is 16 bits)",
       [&] { return encode::spiReadBulk(1, maxCommand, 1); }, [&] { return encode::spiReadBulk(1, overCommand, 1); }},
      {"SPI transfer sends 1024/1025 bytes", [&] { return encode::spiTransferBulk(1, kib, 32768); },
       [&] { return encode::spiTransferBulk(1, overKib, 32768); }},
      {"SPI transfer length 32768/32769", [] { return encode::spiTransferBulk(1, {}, 32768); },
       [] { return encode::spiTransferBulk(1, {}, 32769); }},
      {"SPI transfer length 1/0", [] { return encode::spiTransferBulk(1, {}, 1); },
       [] { return encode::spiTransferBulk(1, {}, 0); }},
      {"I3C SDR write 32767/32768", [&] { return encode::i3cSdrWriteBulk(1, 8, {}, max32kMinus1, kNone); },
       [&] { return encode::i3cSdrWriteBulk(1, 8, {}, max32k, kNone); }},
      {"I3C SDR read 32767/32768", [] { return encode::i3cSdrReadBulk(1, 8, {}, 32767, kNone); },
       [] { return encode::i3cSdrReadBulk(1, 8, {}, 32768, kNone); }},
      {"I3C SDR read 1/0", [] { return encode::i3cSdrReadBulk(1, 8, {}, 1, kNone); },
       [] { return encode::i3cSdrReadBulk(1, 8, {}, 0, kNone); }},
      {"I3C SDR subaddress 4/5", [&] { return encode::i3cSdrWriteBulk(1, 8, fourByteSub, kThree, kNone); },
       [&] { return encode::i3cSdrWriteBulk(1, 8, fiveByteSub, kThree, kNone); }},
      {"I3C legacy write 32767/32768", [&] { return encode::i3cLegacyI2cWriteBulk(1, 8, {}, max32kMinus1, kNone); },
       [&] { return encode::i3cLegacyI2cWriteBulk(1, 8, {}, max32k, kNone); }},
      {"I3C legacy read subaddress 4/5", [&] { return encode::i3cLegacyI2cReadBulk(1, 8, fourByteSub, 1, kNone); },
       [&] { return encode::i3cLegacyI2cReadBulk(1, 8, fiveByteSub, 1, kNone); }},
      {"I3C HDR-DDR write 1024/1026", [&] { return encode::i3cHdrDdrWriteBulk(1, 8, 0x20, kib, kNone); },
       [&] { return encode::i3cHdrDdrWriteBulk(1, 8, 0x20, countingBytes(1026), kNone); }},
      {"I3C HDR-DDR write even/odd", [&] { return encode::i3cHdrDdrWriteBulk(1, 8, 0x20, countingBytes(2), kNone); },
       [&] { return encode::i3cHdrDdrWriteBulk(1, 8, 0x20, countingBytes(1023), kNone); }},
      {"I3C HDR-DDR write 2/empty", [&] { return encode::i3cHdrDdrWriteBulk(1, 8, 0x20, countingBytes(2), kNone); },
       [&] { return encode::i3cHdrDdrWriteBulk(1, 8, 0x20, ByteBuffer{}, kNone); }},
      {"I3C HDR-DDR read 1024/1026", [] { return encode::i3cHdrDdrReadBulk(1, 8, 0xA0, 1024, kNone); },
       [] { return encode::i3cHdrDdrReadBulk(1, 8, 0xA0, 1026, kNone); }},
      {"I3C HDR-DDR read even/odd", [] { return encode::i3cHdrDdrReadBulk(1, 8, 0xA0, 2, kNone); },
       [] { return encode::i3cHdrDdrReadBulk(1, 8, 0xA0, 1, kNone); }},
  });
}

// ---- VelmoAsyncSDK over the virtual USB layer --------------------------------

const std::string kAdapterPath = "vusb-bulk-protocol-adapter";
// libusb's LIBUSB_ERROR_PIPE: the endpoint stalled.
constexpr int kLibusbErrorPipe = -9;

// One bulk-path method with valid arguments, and the payload it must push
// over the bulk channel after its frame (empty for reads).
struct BulkMethod {
  // Label used in SCOPED_TRACE so a failure names the method.
  std::string name;
  // Calls the SDK method with valid arguments and returns its status.
  std::function<StatusCode(VelmoAsyncSDK&)> call;
  // Builds the frame expected on HID by calling the matching encoder with the same arguments as
  // call.
  std::function<std::optional<ByteBuffer>()> frame;
  // Bytes expected on bulk OUT after the frame; empty for reads, and also for spiTransferBulk,
  // whose sent bytes travel inside the frame.
  ByteBuffer payload;
};

// Every entry uses request id 1, because the tests compare only the newest HID request. The
// counting buffer is captured by value, so the lambdas stay valid after this function returns.
std::vector<BulkMethod> bulkMethods() {
  using S = VelmoAsyncSDK;
  const ByteBuffer four = countingBytes(4);
  return {
      {"spiWriteBulk", [](S& s) { return s.spiWriteBulk(1, kThree); }, [] { return encode::spiWriteBulk(1, kThree); },
       kThree},
      {"spiReadBulk",
       [](S& s) { return s.spiReadBulk(1, kSub, 16); },
       [] { return encode::spiReadBulk(1, kSub, 16); },
       {}},
      {"spiTransferBulk",
       [](S& s) { return s.spiTransferBulk(1, kThree, 16); },
       [] { return encode::spiTransferBulk(1, kThree, 16); },
       {}},
      {"i2cWriteBulk", [](S& s) { return s.i2cWriteBulk(1, 0, 0x50, kSub, kThree, false); },
       [] { return encode::i2cWriteBulk(1, 0, 0x50, kSub, kThree, false); }, kThree},
      {"i2cReadBulk",
       [](S& s) { return s.i2cReadBulk(1, 0, 0x50, kSub, 16, false); },
       [] { return encode::i2cReadBulk(1, 0, 0x50, kSub, 16, false); },
       {}},
      {"i3cSdrWriteBulk", [](S& s) { return s.i3cSdrWriteBulk(1, 8, kSub, kThree, kNone); },
       [] { return encode::i3cSdrWriteBulk(1, 8, kSub, kThree, kNone); }, kThree},
      {"i3cSdrReadBulk",
       [](S& s) { return s.i3cSdrReadBulk(1, 8, kSub, 16, kNone); },
       [] { return encode::i3cSdrReadBulk(1, 8, kSub, 16, kNone); },
       {}},
      {"i3cHdrDdrWriteBulk", [four](S& s) { return s.i3cHdrDdrWriteBulk(1, 8, 0x20, four, kNone); },
       [four] { return encode::i3cHdrDdrWriteBulk(1, 8, 0x20, four, kNone); }, four},
      {"i3cHdrDdrReadBulk",
       [](S& s) { return s.i3cHdrDdrReadBulk(1, 8, 0xA0, 16, kNone); },
       [] { return encode::i3cHdrDdrReadBulk(1, 8, 0xA0, 16, kNone); },
       {}},
      {"i3cLegacyI2cWriteBulk", [](S& s) { return s.i3cLegacyI2cWriteBulk(1, 0x50, kSub, kThree, kNone); },
       [] { return encode::i3cLegacyI2cWriteBulk(1, 0x50, kSub, kThree, kNone); }, kThree},
      {"i3cLegacyI2cReadBulk",
       [](S& s) { return s.i3cLegacyI2cReadBulk(1, 0x50, kSub, 16, kNone); },
       [] { return encode::i3cLegacyI2cReadBulk(1, 0x50, kSub, 16, kNone); },
       {}},
      {"i2cTargetWriteMemory", [](S& s) { return s.i2cTargetWriteMemory(1, 0x10, kThree); },
       [] { return encode::i2cTargetWriteMemory(1, 0x10, kThree); }, kThree},
      {"i2cTargetReadMemory",
       [](S& s) { return s.i2cTargetReadMemory(1, 0x10, 16); },
       [] { return encode::i2cTargetReadMemory(1, 0x10, 16); },
       {}},
      {"spiTargetWriteMemory", [](S& s) { return s.spiTargetWriteMemory(1, 0x10, kThree); },
       [] { return encode::spiTargetWriteMemory(1, 0x10, kThree); }, kThree},
      {"spiTargetReadMemory",
       [](S& s) { return s.spiTargetReadMemory(1, 0x10, 16); },
       [] { return encode::spiTargetReadMemory(1, 0x10, 16); },
       {}},
  };
}

// Each bulk-path method with an argument its limits refuse.
std::vector<std::pair<std::string, std::function<StatusCode(VelmoAsyncSDK&)>>> invalidBulkCalls() {
  using S = VelmoAsyncSDK;
  // Each entry breaks one encoder limit pinned above while the remaining arguments stay valid, so
  // the status shows which check fires first.
  return {
      {"spiWriteBulk empty", [](S& s) { return s.spiWriteBulk(1, {}); }},
      {"spiReadBulk 0", [](S& s) { return s.spiReadBulk(1, {}, 0); }},
      {"spiTransferBulk 1025 sent", [](S& s) { return s.spiTransferBulk(1, countingBytes(1025), 16); }},
      {"i2cWriteBulk empty", [](S& s) { return s.i2cWriteBulk(1, 0, 0x50, {}, {}, false); }},
      {"i2cReadBulk 32769", [](S& s) { return s.i2cReadBulk(1, 0, 0x50, {}, 32769, false); }},
      {"i3cSdrReadBulk 32768", [](S& s) { return s.i3cSdrReadBulk(1, 8, {}, 32768, kNone); }},
      {"i3cHdrDdrWriteBulk odd", [](S& s) { return s.i3cHdrDdrWriteBulk(1, 8, 0x20, kThree, kNone); }},
      {"i3cLegacyI2cWriteBulk subaddress",
       [](S& s) { return s.i3cLegacyI2cWriteBulk(1, 8, countingBytes(5), kThree, kNone); }},
      {"i2cTargetReadMemory 0", [](S& s) { return s.i2cTargetReadMemory(1, 0, 0); }},
      {"spiTargetWriteMemory 32769", [](S& s) { return s.spiTargetWriteMemory(1, 0, countingBytes(32769)); }},
  };
}

// The bool parameter chooses whether the virtual device also exposes the vendor bulk interface, or
// only HID.
class BulkPathSdk : public ::testing::TestWithParam<bool> {
 protected:
  // Resets the virtual layer first, so no device or fault from an earlier test leaks into this
  // one.
  void SetUp() override {
    vusb_reset();
    vusb::DeviceSpec looks;
    looks.vendorId = 0x1209;
    looks.productId = 0x0001;
    looks.path = kAdapterPath;
    looks.serialNumber = L"BULK-0001";
    if (withBulkInterface()) looks.usbInterfaces = vusb::hidAndVendorBulkInterfaces();
    device.emplace(looks);
    // Stops the test if plugging the virtual device failed.
    ASSERT_TRUE(*device);
    // The scripted adapter binds to the new device id; the tests read the HID requests it
    // receives.
    adapter.emplace(device->id());
    ASSERT_TRUE(adapter->attached());
    // Connects by path, so the SDK must find the device plugged above.
    ASSERT_TRUE(sdk->connect(kAdapterPath));
    // The SDK's view of the bulk channel must match the parameter, or every later expectation
    // would be testing the wrong case.
    ASSERT_EQ(sdk->isBulkTransportAvailable(), withBulkInterface());
  }

  // Destroys objects in reverse order of construction, so the SDK goes first while the adapter and
  // device it used still exist, and the layer is reset last.
  void TearDown() override {
    sdk.reset();
    adapter.reset();
    device.reset();
    vusb_reset();
  }

  bool withBulkInterface() const { return GetParam(); }

  // Bulk OUT transfers made so far (the IN side is drained on open).
  std::size_t outTransfers() const {
    std::size_t count = 0;
    // Bit 7 of a USB endpoint address marks the IN direction, so only addresses with it clear are
    // counted as OUT transfers.
    for (const auto& transfer : device->bulkTransfers()) count += (transfer.endpoint & 0x80u) == 0 ? 1 : 0;
    return count;
  }

  std::optional<vusb::VirtualDevice> device;
  std::optional<vusb::ScriptedAdapter> adapter;
  // Built in place when the fixture is constructed, before SetUp, so SetUp can connect it.
  std::optional<VelmoAsyncSDK> sdk{std::in_place};
};

// Runs under both parameters: the query is a plain HID request, so it succeeds even when there is
// no bulk interface.
TEST_P(BulkPathSdk, CapabilityQueryNeedsNoBulkInterface) {
  EXPECT_EQ(sdk->getBulkCapabilities(1), StatusCode::SUCCESS);
  ASSERT_EQ(adapter->requests().size(), 1u);
  EXPECT_EQ(adapter->requests()[0], encode::getBulkCapabilities(1));
}

// With the interface present, each invalid call is refused as a wrong request. Without it, the
// same invalid calls report that bulk is unavailable, which shows the interface check runs before
// the argument checks. Either way, nothing may reach HID or bulk OUT.
TEST_P(BulkPathSdk, BulkInterfaceIsCheckedBeforeArguments) {
  const StatusCode expected =
      withBulkInterface() ? StatusCode::SDK_ERROR_WRONG_REQUEST : StatusCode::SDK_ERROR_BULK_UNAVAILABLE;
  for (const auto& [name, call] : invalidBulkCalls()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(*sdk), expected);
  }
  EXPECT_TRUE(adapter->requests().empty());
  EXPECT_EQ(outTransfers(), 0u);
}

// For each method, the status, the new HID frame and the bulk OUT bytes are checked together.
TEST_P(BulkPathSdk, FrameGoesOverHidAndWriteDataOverBulk) {
  for (const BulkMethod& method : bulkMethods()) {
    SCOPED_TRACE(method.name);
    // Clears the recorded bulk OUT data, so bulkOutData holds only this method's payload and reads
    // can be expected to leave it empty.
    vusb_bulk_out_clear(device->id());
    const std::size_t before = adapter->requests().size();
    const StatusCode status = method.call(*sdk);
    // Without the interface, the call must fail before sending anything, so the request count
    // stays where it was.
    if (!withBulkInterface()) {
      EXPECT_EQ(status, StatusCode::SDK_ERROR_BULK_UNAVAILABLE);
      EXPECT_EQ(adapter->requests().size(), before);
      continue;
    }
    EXPECT_EQ(status, StatusCode::SUCCESS);
    ASSERT_EQ(adapter->requests().size(), before + 1);
    EXPECT_EQ(adapter->requests().back(), *method.frame());
    EXPECT_EQ(device->bulkOutData(), method.payload);
  }
}

// Names the two instances BulkInterface and HidOnly instead of 1 and 0.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutBulkInterface, BulkPathSdk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "BulkInterface" : "HidOnly";
                         });

// Reuses the BulkPathSdk setup, but is instantiated only with the bulk interface present, because
// it injects faults on that channel.
class BulkPayloadFailure : public BulkPathSdk {};

TEST_P(BulkPayloadFailure, UndeliveredPayloadIsATimeoutWithItsReason) {
  // Makes the next bulk OUT transfer fail with a stall.
  ASSERT_EQ(vusb_bulk_out_error(device->id(), kLibusbErrorPipe), 0);
  // The frame was sent but the payload was not, and the SDK reports this as a timeout rather than
  // as a disconnect.
  EXPECT_EQ(sdk->i2cWriteBulk(1, 0, 0x50, {}, kThree, false), StatusCode::SDK_ERROR_TIMEOUT);
  // The frame went out; the adapter was told to expect data.
  EXPECT_EQ(adapter->requests().size(), 1u);
  // The error text names the libusb error, and the transport stays available after a stall.
  EXPECT_EQ(sdk->getLastBulkError(), "bulk write failed: LIBUSB_ERROR_PIPE");
  EXPECT_TRUE(sdk->isBulkTransportAvailable());
  // The next write goes through whole, and clears the error text.
  EXPECT_EQ(sdk->spiWriteBulk(2, kThree), StatusCode::SUCCESS);
  EXPECT_EQ(device->bulkOutData(), kThree);
  EXPECT_EQ(sdk->getLastBulkError(), "");
}

// A failed HID write of the frame must stop the method before it touches bulk OUT, so neither data
// nor transfers are recorded.
TEST_P(BulkPayloadFailure, DataIsNotSentWhenTheFrameWasNot) {
  // Makes HID writes fail with -1; the SDK reports this as a disconnect.
  ASSERT_EQ(vusb_set_hid_fault(device->id(), VUSB_FAULT_HID_WRITE, -1), 0);
  EXPECT_EQ(sdk->spiTargetWriteMemory(1, 0, kThree), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_TRUE(device->bulkOutData().empty());
  EXPECT_EQ(outTransfers(), 0u);
  // Clears the injected HID write fault before the test ends.
  ASSERT_EQ(vusb_set_hid_fault(device->id(), VUSB_FAULT_HID_WRITE, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(BulkInterface, BulkPayloadFailure, ::testing::Values(true));

// An SDK that was never connected answers every call with a disconnect, whether its arguments are
// valid or not, so the connection check runs before both the interface check and the argument
// checks.
TEST(BulkPathDisconnected, ConnectionIsCheckedFirst) {
  vusb_reset();
  VelmoAsyncSDK sdk;
  for (const BulkMethod& method : bulkMethods()) {
    SCOPED_TRACE(method.name);
    EXPECT_EQ(method.call(sdk), StatusCode::SDK_ERROR_DISCONNECT);
  }
  for (const auto& [name, call] : invalidBulkCalls()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(sdk), StatusCode::SDK_ERROR_DISCONNECT);
  }
  EXPECT_EQ(sdk.getBulkCapabilities(1), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_FALSE(sdk.isBulkTransportAvailable());
  std::uint8_t byte = 0;
  // Receiving also fails without a connection, and the last bulk error then says the transport is
  // not open.
  EXPECT_FALSE(sdk.receivePayload(&byte, 1, 10));
  EXPECT_EQ(sdk.getLastBulkError(), "bulk transport not open");
}

}  // namespace
}  // namespace velmo
