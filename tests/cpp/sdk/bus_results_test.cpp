// Decoding of the bus calls that return data: each rule is fed short, exact
// and over-long responses.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk_test_fixture.h"

namespace velmo::sdktest {
namespace {

using Flags = I3cTransferFlags;
using BusResults = SdkTest;

// ---- i2cRead: capped copy from offset 9 -------------------------------------------

struct CappedCase {
  // Label for the case, which the instantiation's name lambda also uses as the generated test
  // name.
  std::string name;
  // Length passed to i2cRead; the copy never exceeds it, as OverLongFrame shows by taking 4 of the
  // 21 bytes available.
  std::uint16_t requested;
  // Total bytes in the fake response, header included; data starts at offset 9, so a 20-byte frame
  // leaves 11 bytes to copy.
  std::size_t frameLength;
  // min(requested, frameLength - 9), or 0 when the frame ends at or before offset 9.
  std::size_t expectedBytes;
};

// Joins the SdkTest fixture's sdk_ and answer() helpers with one CappedCase per test instance.
class I2cReadDecoding : public SdkTest, public ::testing::WithParamInterface<CappedCase> {};

// The firmware status FW_I2C_NACK_BYTE comes back unchanged while the data is still copied, so a
// failing status does not stop decoding.
TEST_P(I2cReadDecoding, CopiesTheRequestedLengthCappedToTheFrame) {
  // The body {0, 0, 0} fills the bytes up to offset 9, and responseOfLength then sizes the frame
  // to frameLength; for HeaderOnly (6) that leaves no body at all.
  answer(cmd::I2C_READ,
         responseOfLength(cmd::I2C_READ, StatusCode::FW_I2C_NACK_BYTE, {0, 0, 0}, GetParam().frameLength));
  // The 0xEE sentinel must disappear: expected sizes as low as 0 show that out is replaced, not
  // appended to.
  ByteBuffer out{0xEE};
  EXPECT_EQ(sdk_->i2cRead(0, 0x50, {}, GetParam().requested, out, false), StatusCode::FW_I2C_NACK_BYTE);
  ASSERT_EQ(out.size(), GetParam().expectedBytes);
  // responseOfLength fills byte i with the value i.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 9 + i);
}

// Worked cases, with data starting at offset 9: a 20-byte frame leaves 11 of the 16 requested
// bytes, 25 gives exactly 16, and 30 leaves 21 but only 4 are requested. Frames of 9 or 6 bytes,
// or a request of 0, copy nothing.
INSTANTIATE_TEST_SUITE_P(Cases, I2cReadDecoding,
                         ::testing::Values(CappedCase{"FrameEndsEarly", 16, 20, 11}, CappedCase{"Exact", 16, 25, 16},
                                           CappedCase{"OverLongFrame", 4, 30, 4},
                                           CappedCase{"NoDataAfterBlock", 8, 9, 0}, CappedCase{"HeaderOnly", 8, 6, 0},
                                           CappedCase{"ZeroRequested", 0, 20, 0}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// Checks the encoded request. Bus 1, address 0x50 and both subaddress bytes appear in the body,
// with the subaddress reversed: 0x12, 0x34 is sent as 0x34, 0x12.
TEST_F(BusResults, I2cReadSendsTheFoldedSubaddress) {
  const std::uint8_t subaddress[] = {0x12, 0x34};
  // The three zero body bytes fill the reply up to offset 9, so 0xAB and 0xCD are the data, and a
  // requested length of 2 copies both.
  adapter_->expect(requestBody({0x05, 0x09, 0x01, 0x02, 0x00, 0x50, 0x02, 0x34, 0x12, 0x00, 0x00, 0x01})
                       .replyEchoId(responseFrame(cmd::I2C_READ, StatusCode::SUCCESS, {0, 0, 0, 0xAB, 0xCD})));
  ByteBuffer out;
  EXPECT_EQ(sdk_->i2cRead(1, 0x50, subaddress, 2, out, true), StatusCode::SUCCESS);
  EXPECT_EQ(out, (ByteBuffer{0xAB, 0xCD}));
}

// ---- i2cScanBus ------------------------------------------------------------------

struct ScanCase {
  std::string name;
  // Whole response frame for I2C_SCAN_BUS. Its body is a byte at offset 6, then the 7-bit count at
  // 7, the 10-bit count at 8, and then the addresses.
  ByteBuffer reply;
  StatusCode expected;
  std::optional<ByteBuffer> addresses;  // nullopt: nothing written
  // Expected counts, checked only when addresses is set. A 7-bit address takes one byte and a
  // 10-bit address takes two, so counts of 2 and 1 need 4 address bytes.
  std::uint8_t count7 = 0;
  std::uint8_t count10 = 0;
};

class I2cScanDecoding : public SdkTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(I2cScanDecoding, AppliesTheScanRule) {
  answer(cmd::I2C_SCAN_BUS, GetParam().reply);
  // The 0xEE sentinels in out and in both counts show whether i2cScanBus wrote anything; a
  // rejected frame must leave all three as they were.
  ByteBuffer out{0xEE};
  std::uint8_t count7 = 0xEE;
  std::uint8_t count10 = 0xEE;
  EXPECT_EQ(sdk_->i2cScanBus(out, &count7, &count10, 1, true), GetParam().expected);
  if (GetParam().addresses) {
    EXPECT_EQ(out, *GetParam().addresses);
    EXPECT_EQ(count7, GetParam().count7);
    EXPECT_EQ(count10, GetParam().count10);
  } else {
    EXPECT_EQ(out, ByteBuffer{0xEE});
    EXPECT_EQ(count7, 0xEE);
    EXPECT_EQ(count10, 0xEE);
  }
}

// Short frames are split by status. With SUCCESS they become SDK_ERROR_WRONG_RESPONSE, and with a
// firmware error that error is returned; either way nothing is written. A complete frame with an
// error still writes its empty results, and bytes past the counted addresses are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cScanDecoding,
    ::testing::Values(ScanCase{"TwoSevenBitOneTenBit",
                               responseFrame(cmd::I2C_SCAN_BUS, StatusCode::SUCCESS, {0, 2, 1, 0x20, 0x50, 0x34, 0x02}),
                               StatusCode::SUCCESS, ByteBuffer{0x20, 0x50, 0x34, 0x02}, 2, 1},
                      ScanCase{"OneByteShortOfTheCounts",
                               responseFrame(cmd::I2C_SCAN_BUS, StatusCode::SUCCESS, {0, 2, 1, 0x20, 0x50, 0x34}),
                               StatusCode::SDK_ERROR_WRONG_RESPONSE, std::nullopt},
                      ScanCase{"TrailingBytesIgnored",
                               responseFrame(cmd::I2C_SCAN_BUS, StatusCode::SUCCESS, {0, 1, 0, 0x48, 0x99, 0x99}),
                               StatusCode::SUCCESS, ByteBuffer{0x48}, 1, 0},
                      ScanCase{
                          "NothingFoundWithError",
                          responseFrame(cmd::I2C_SCAN_BUS, StatusCode::FW_I2C_BUS_WITH_NO_TARGETS_CONNECTED, {0, 0, 0}),
                          StatusCode::FW_I2C_BUS_WITH_NO_TARGETS_CONNECTED, ByteBuffer{}, 0, 0},
                      ScanCase{"ShortWithError", responseFrame(cmd::I2C_SCAN_BUS, StatusCode::FW_I2C_BUSY, {0, 0}),
                               StatusCode::FW_I2C_BUSY, std::nullopt},
                      ScanCase{"ShortWithoutError", responseFrame(cmd::I2C_SCAN_BUS, StatusCode::SUCCESS, {0, 0}),
                               StatusCode::SDK_ERROR_WRONG_RESPONSE, std::nullopt}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(BusResults, ScanSendsBusAndTenBitFlag) {
  // The body ends with bus 1 and with the ten-bit flag encoded as 1.
  adapter_->expect(requestBody({0x06, 0x09, 0x01, 0x01})
                       .replyEchoId(responseFrame(cmd::I2C_SCAN_BUS, StatusCode::SUCCESS, {0, 0, 0})));
  ByteBuffer out;
  std::uint8_t count7 = 0;
  std::uint8_t count10 = 0;
  EXPECT_EQ(sdk_->i2cScanBus(out, &count7, &count10, 1, true), StatusCode::SUCCESS);
}

TEST_F(BusResults, ScanRefusesBadArgumentsWithoutTraffic) {
  ByteBuffer out;
  std::uint8_t count7 = 0;
  std::uint8_t count10 = 0;
  // Bus 2 is refused here, and so is a null pointer for either count, even on bus 0.
  EXPECT_EQ(sdk_->i2cScanBus(out, &count7, &count10, 2, false), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i2cScanBus(out, nullptr, &count10, 0, false), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i2cScanBus(out, &count7, nullptr, 0, false), StatusCode::SDK_ERROR_WRONG_REQUEST);
  // No request reached the fake adapter, so the arguments are checked before anything is sent.
  EXPECT_TRUE(requests().empty());
}

// ---- Counted copies: SPI transfer, I3C reads, CCC byte getters ---------------

using Reader = std::function<StatusCode(VelmoSDK&, ByteBuffer&)>;

// Says where one SDK call finds its byte count and its data in the response, so a single test can
// run every shape against that call.
struct CountedReader {
  std::string name;
  Command command;
  Reader read;
  // Offset of the count field. countWidth is 1 or 2, and a two-byte count is stored low byte
  // first.
  std::size_t countOffset;
  std::size_t countWidth;
  // First data byte; the frame is zero-filled up to this offset before any data is appended.
  std::size_t dataOffset;
};

struct CountedShape {
  std::string name;
  // Value written into the count field; it may be larger than the number of bytes present.
  std::size_t count;
  std::size_t bytesPresent;  // data bytes after the data offset
  bool cutBeforeCount;       // the frame ends inside the count field
  // min(count, bytesPresent), or 0 when the count field itself is cut off.
  std::size_t expectedBytes;
};

// Every shape runs against every reader. FewerThanCounted announces 100 but sends 40 data bytes,
// so 40 are copied; MoreThanCounted announces 2 of the 5 sent and copies 2.
const CountedShape kCountedShapes[] = {
    {"Exact", 6, 6, false, 6},     {"FewerThanCounted", 100, 40, false, 40}, {"MoreThanCounted", 2, 5, false, 2},
    {"CountZero", 0, 4, false, 0}, {"CountCutOff", 6, 0, true, 0},
};

class CountedDecoding : public SdkTest, public ::testing::WithParamInterface<CountedReader> {};

TEST_P(CountedDecoding, CopiesTheCountCappedToTheFrame) {
  const auto& reader = GetParam();
  // All shapes run inside one test. Each one queues its own reply before the call that consumes
  // it, and SCOPED_TRACE labels any failure with the shape's name.
  for (const auto& shape : kCountedShapes) {
    SCOPED_TRACE(shape.name);
    // FW_I3C_TRANSFER_INCOMPLETE_READ is expected back for every shape, even the cut-off count, so
    // the firmware status always passes through.
    ByteBuffer reply = responseFrame(reader.command, StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ);
    // Zero-fills past the header up to dataOffset, so the count field exists before it is written.
    reply.resize(reader.dataOffset, 0);
    reply[reader.countOffset] = static_cast<std::uint8_t>(shape.count & 0xFF);
    // Only two-byte counts get a high byte; with a one-byte count, 100 still fits in the low byte.
    if (reader.countWidth == 2) reply[reader.countOffset + 1] = static_cast<std::uint8_t>(shape.count >> 8);
    for (std::size_t i = 0; i < shape.bytesPresent; ++i) reply.push_back(static_cast<std::uint8_t>(0x40 + i));
    // Cuts the frame one byte short of the end of the count field. For SpiTransfer (offset 6,
    // width 2) the frame is cut to 7 bytes, which ends inside the count.
    if (shape.cutBeforeCount) reply.resize(reader.countOffset + reader.countWidth - 1);
    answer(reader.command, reply);

    // Two sentinel bytes that must be replaced. Even when 2 bytes are expected, the 0x40 pattern
    // check tells them apart from the sentinels.
    ByteBuffer out{0xEE, 0xEE};
    EXPECT_EQ(reader.read(*sdk_, out), StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ);
    ASSERT_EQ(out.size(), shape.expectedBytes);
    // Data byte k was pushed as 0x40 + k, so this confirms that the copy starts at dataOffset.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 0x40 + i);
  }
}

// Defined at namespace scope so that the capture-less I3cSdrRead lambda can use it.
const std::uint8_t kSubaddress01[] = {0x01};

// The transfer readers keep a two-byte count at offset 6 (SPI) or 8 (I3C), with data two bytes
// later. The CCC getters keep a one-byte count at 9 and data at 10.
INSTANTIATE_TEST_SUITE_P(
    Readers, CountedDecoding,
    ::testing::Values(
        CountedReader{"SpiTransfer", cmd::SPI_TRANSFER,
                      [](VelmoSDK& s, ByteBuffer& out) { return s.spiTransfer({}, out, 100); }, 6, 2, 8},
        CountedReader{
            "I3cSdrRead", cmd::I3C_TRANSFER,
            [](VelmoSDK& s, ByteBuffer& out) { return s.i3cSdrRead(0x08, kSubaddress01, 100, out, Flags::NONE); }, 8, 2,
            10},
        CountedReader{"I3cHdrDdrRead", cmd::I3C_TRANSFER,
                      [](VelmoSDK& s, ByteBuffer& out) { return s.i3cHdrDdrRead(0x08, 0x80, 100, out, Flags::NONE); },
                      8, 2, 10},
        CountedReader{"I3cLegacyI2cRead", cmd::I3C_TRANSFER,
                      [](VelmoSDK& s, ByteBuffer& out) { return s.i3cLegacyI2cRead(0x50, {}, 100, out, Flags::NONE); },
                      8, 2, 10},
        CountedReader{"GETPID", cmd::I3C_CCC_TRANSFER,
                      [](VelmoSDK& s, ByteBuffer& out) { return s.i3cCccGETPID(0x08, out, Flags::NONE); }, 9, 1, 10},
        CountedReader{"GETMXDS", cmd::I3C_CCC_TRANSFER,
                      [](VelmoSDK& s, ByteBuffer& out) { return s.i3cCccGETMXDS(0x08, out, Flags::NONE); }, 9, 1, 10},
        CountedReader{"GETXTIME", cmd::I3C_CCC_TRANSFER,
                      [](VelmoSDK& s, ByteBuffer& out) { return s.i3cCccGETXTIME(0x08, out, Flags::NONE); }, 9, 1, 10},
        CountedReader{
            "GETCAPS", cmd::I3C_CCC_TRANSFER,
            [](VelmoSDK& s, ByteBuffer& out) { return s.i3cCccGETCAPS(0x08, out, std::nullopt, Flags::NONE); }, 9, 1,
            10},
        CountedReader{"GETSTATUS", cmd::I3C_CCC_TRANSFER,
                      [](VelmoSDK& s, ByteBuffer& out) { return s.i3cCccGETSTATUS(0x08, out, 0x91, Flags::NONE); }, 9,
                      1, 10}),
    [](const auto& testInfo) { return testInfo.param.name; });

// GETSTATUS, given 0x91, sends it as the last body byte, while GETCAPS with nullopt ends its body
// in 0x00. The fourth bytes also differ, 0x11 against 0x01.
TEST_F(BusResults, GetStatusAndCapsSendTheOptionalDefiningByte) {
  // Expectations are queued in the same order as the two calls below.
  adapter_->expect(
      requestBody({0x09, 0x19, 0x08, 0x11, 0x02, 0x90, 0x91})
          .replyEchoId(responseFrame(cmd::I3C_CCC_TRANSFER, StatusCode::SUCCESS, {0, 0, 0, 2, 0xAA, 0xBB})));
  adapter_->expect(requestBody({0x09, 0x19, 0x08, 0x01, 0x04, 0x95, 0x00})
                       .replyEchoId(responseFrame(cmd::I3C_CCC_TRANSFER, StatusCode::SUCCESS, {0, 0, 0, 1, 0xCC})));
  ByteBuffer status;
  ByteBuffer caps;
  EXPECT_EQ(sdk_->i3cCccGETSTATUS(0x08, status, 0x91, Flags::NONE), StatusCode::SUCCESS);
  EXPECT_EQ(sdk_->i3cCccGETCAPS(0x08, caps, std::nullopt, Flags::NONE), StatusCode::SUCCESS);
  // The replies carry counts of 2 and 1 at offset 9, so GETSTATUS yields two bytes and GETCAPS
  // yields one.
  EXPECT_EQ(status, (ByteBuffer{0xAA, 0xBB}));
  EXPECT_EQ(caps, ByteBuffer{0xCC});
}

// ---- gpioDigitalRead ---------------------------------------------------------------

TEST_F(BusResults, GpioDigitalReadTakesByteSix) {
  // PIN_5 appears as 0x04 in the request, and the single body byte 1 at offset 6 decodes as HIGH.
  adapter_->expect(
      requestBody({0x03, 0x14, 0x04}).replyEchoId(responseFrame(cmd::GPIO_DIGITAL_READ, StatusCode::SUCCESS, {1})));
  GpioLogicLevel level = GpioLogicLevel::LOW;
  EXPECT_EQ(sdk_->gpioDigitalRead(GpioPinNumber::PIN_5, level), StatusCode::SUCCESS);
  EXPECT_EQ(level, GpioLogicLevel::HIGH);
}

TEST_F(BusResults, GpioDigitalReadWithoutLevelReturnsShortStatus) {
  // Two header-only replies are consumed in order: the first carries a firmware error and the
  // second carries SUCCESS.
  answer(cmd::GPIO_DIGITAL_READ, responseFrame(cmd::GPIO_DIGITAL_READ, StatusCode::FW_GPIO_NOT_CONFIGURED));
  answer(cmd::GPIO_DIGITAL_READ, responseFrame(cmd::GPIO_DIGITAL_READ, StatusCode::SUCCESS));
  GpioLogicLevel level = GpioLogicLevel::HIGH;
  EXPECT_EQ(sdk_->gpioDigitalRead(GpioPinNumber::PIN_1, level), StatusCode::FW_GPIO_NOT_CONFIGURED);
  // With no level byte, an error status passes through but SUCCESS becomes
  // SDK_ERROR_WRONG_RESPONSE; level stays HIGH both times.
  EXPECT_EQ(sdk_->gpioDigitalRead(GpioPinNumber::PIN_1, level), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(level, GpioLogicLevel::HIGH);
}

// ---- i3cGetDeviceTable ---------------------------------------------------------------

ByteBuffer tableEntry(std::uint8_t seed) {
  // One 16-byte entry: static and dynamic address (seed and seed + 1), six PID bytes, BCR, DCR,
  // then MWL and MRL low byte first, then max IBI payload length and configuration. For example,
  // 0x00, 0x01 reads as 0x0100 and 0x34, 0x12 as 0x1234.
  return {seed, static_cast<std::uint8_t>(seed + 1), 1, 2, 3, 4, 5, 6, 0x27, 0xC5, 0x00, 0x01, 0x34, 0x12, 8, 3};
}

ByteBuffer deviceTable(std::uint8_t announced, std::size_t entries, std::size_t extraBytes = 0,
                       StatusCode status = StatusCode::SUCCESS) {
  // The announced count goes at offset 6 and entries start at offset 7. entries and extraBytes are
  // set apart from the count, so short or surplus frames can be built.
  ByteBuffer frame = responseFrame(cmd::I3C_GET_DEVICE_TABLE, status, {announced});
  for (std::size_t i = 0; i < entries; ++i) {
    // Seeds 0x10, 0x20 and so on give each entry distinct addresses.
    const auto entry = tableEntry(static_cast<std::uint8_t>(0x10 * (i + 1)));
    frame.insert(frame.end(), entry.begin(), entry.end());
  }
  // Filler 0x77 bytes after the last entry.
  frame.insert(frame.end(), extraBytes, 0x77);
  return frame;
}

TEST_F(BusResults, DeviceTableEntriesAreDecodedFieldByField) {
  answer(cmd::I3C_GET_DEVICE_TABLE, deviceTable(2, 2, 5));
  // Pre-sized to 5, so the test shows the vector is resized to the announced 2 and the 5 trailing
  // bytes are ignored.
  std::vector<I3cTargetInfo> table(5);
  EXPECT_EQ(sdk_->i3cGetDeviceTable(table), StatusCode::SUCCESS);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].staticAddress, 0x10);
  EXPECT_EQ(table[0].dynamicAddress, 0x11);
  EXPECT_EQ(table[0].pid, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(table[0].bcr, 0x27);
  EXPECT_EQ(table[0].dcr, 0xC5);
  // Little-endian inside the table, unlike the GETMWL reply below, which reads high byte first.
  EXPECT_EQ(table[0].mwl, 0x0100);
  EXPECT_EQ(table[0].mrl, 0x1234);
  EXPECT_EQ(table[0].maxIbiPayloadLength, 8);
  EXPECT_EQ(table[0].configuration, 3);
  EXPECT_EQ(table[1].staticAddress, 0x20);
}

struct TableCase {
  std::string name;
  ByteBuffer reply;
  StatusCode expected;
  std::optional<std::size_t> entries;  // nullopt: the vector is left alone
};

class DeviceTableDecoding : public SdkTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(DeviceTableDecoding, AppliesTheTableRule) {
  answer(cmd::I3C_GET_DEVICE_TABLE, GetParam().reply);
  // Three placeholder entries; a size of 3 afterwards means the call left the vector alone.
  std::vector<I3cTargetInfo> table(3);
  EXPECT_EQ(sdk_->i3cGetDeviceTable(table), GetParam().expected);
  EXPECT_EQ(table.size(), GetParam().entries.value_or(3));
}

// A short table fails as a whole. NoCountByte gives SDK_ERROR_WRONG_RESPONSE even though its
// status is a firmware error, unlike the scan and GPIO rules. Announcing fewer entries than were
// sent decodes only the announced ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTableDecoding,
    ::testing::Values(TableCase{"EmptyTable", deviceTable(0, 0), StatusCode::SUCCESS, 0},
                      TableCase{"EmptyTableWithError", deviceTable(0, 0, 0, StatusCode::FW_I3C_ENGINE_BUSY),
                                StatusCode::FW_I3C_ENGINE_BUSY, 0},
                      // 38 bytes for two entries: 39 are needed.
                      TableCase{"OneByteShort", deviceTable(2, 1, 15), StatusCode::SDK_ERROR_WRONG_RESPONSE,
                                std::nullopt},
                      TableCase{"Exact", deviceTable(2, 2), StatusCode::SUCCESS, 2},
                      TableCase{"FewerAnnouncedThanSent", deviceTable(1, 2), StatusCode::SUCCESS, 1},
                      TableCase{"NoCountByte", responseFrame(cmd::I3C_GET_DEVICE_TABLE, StatusCode::FW_I3C_ENGINE_BUSY),
                                StatusCode::SDK_ERROR_WRONG_RESPONSE, std::nullopt}),
    [](const auto& testInfo) { return testInfo.param.name; });

// ---- Single-value CCC getters ---------------------------------------------------

ByteBuffer cccReply(StatusCode status, std::initializer_list<std::uint8_t> data, std::uint8_t count) {
  // Puts the count at offset 9 and data from offset 10. The count is set apart from the data, so a
  // reply can announce more or fewer bytes than it holds.
  ByteBuffer frame = responseFrame(cmd::I3C_CCC_TRANSFER, status, {0, 0, 0, count});
  frame.insert(frame.end(), data);
  return frame;
}

// GETBCR and GETDCR each take the single data byte at offset 10.
TEST_F(BusResults, GetBcrAndDcrReadByteTen) {
  adapter_->expect(
      requestBody({0x09, 0x19, 0x08, 0x01, 0x01, 0x8E, 0x00}).replyEchoId(cccReply(StatusCode::SUCCESS, {0x27}, 1)));
  // The DCR request targets 0x09 with NONSTOP. Its reply carries an error status and an extra
  // 0x99, yet byte 10 is still decoded.
  adapter_->expect(requestBody({0x09, 0x19, 0x09, 0x09, 0x01, 0x8F, 0x00})
                       .replyEchoId(cccReply(StatusCode::FW_I3C_NACK_ADDRESS, {0xC5, 0x99}, 1)));
  std::uint8_t bcr = 0;
  std::uint8_t dcr = 0;
  EXPECT_EQ(sdk_->i3cCccGETBCR(0x08, bcr, Flags::NONE), StatusCode::SUCCESS);
  EXPECT_EQ(sdk_->i3cCccGETDCR(0x09, dcr, Flags::NONSTOP), StatusCode::FW_I3C_NACK_ADDRESS);
  EXPECT_EQ(bcr, 0x27);
  EXPECT_EQ(dcr, 0xC5);
}

TEST_F(BusResults, GetBcrAndDcrNeedElevenBytes) {
  // Both replies stop at offset 10 with no data byte. SUCCESS becomes SDK_ERROR_WRONG_RESPONSE,
  // the NACK status passes through, and value stays 0x5A.
  answer(cmd::I3C_CCC_TRANSFER, cccReply(StatusCode::SUCCESS, {}, 0));
  answer(cmd::I3C_CCC_TRANSFER, cccReply(StatusCode::FW_I3C_NACK_ADDRESS, {}, 0));
  std::uint8_t value = 0x5A;
  EXPECT_EQ(sdk_->i3cCccGETBCR(0x08, value, Flags::NONE), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(sdk_->i3cCccGETDCR(0x08, value, Flags::NONE), StatusCode::FW_I3C_NACK_ADDRESS);
  EXPECT_EQ(value, 0x5A);
}

// The bytes 0x01, 0x00 decode as 256, high byte first.
TEST_F(BusResults, GetMwlIsBigEndian) {
  adapter_->expect(requestBody({0x09, 0x19, 0x08, 0x01, 0x02, 0x8B, 0x00})
                       .replyEchoId(cccReply(StatusCode::SUCCESS, {0x01, 0x00}, 2)));
  std::uint16_t mwl = 0;
  EXPECT_EQ(sdk_->i3cCccGETMWL(0x08, mwl, Flags::NONE), StatusCode::SUCCESS);
  EXPECT_EQ(mwl, 256);
}

TEST_F(BusResults, GetMwlNeedsTwelveBytes) {
  // Count 2 but only one data byte, giving 11 bytes instead of 12, so the value is rejected and
  // mwl keeps 7.
  answer(cmd::I3C_CCC_TRANSFER, cccReply(StatusCode::SUCCESS, {0x01}, 2));
  std::uint16_t mwl = 7;
  EXPECT_EQ(sdk_->i3cCccGETMWL(0x08, mwl, Flags::NONE), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(mwl, 7);
}

// ---- GETMRL ------------------------------------------------------------------------

struct MrlCase {
  std::string name;
  ByteBuffer reply;
  StatusCode expected;
  std::uint16_t mrl;                      // 0x7777: untouched
  std::optional<std::uint8_t> ibiLength;  // 0x99: untouched
};

class GetMrlDecoding : public SdkTest, public ::testing::WithParamInterface<MrlCase> {};

TEST_P(GetMrlDecoding, AppliesTheMrlRule) {
  adapter_->expect(requestBody({0x09, 0x19, 0x08, 0x01, 0x03, 0x8C, 0x00}).replyEchoId(GetParam().reply));
  std::uint16_t mrl = 0x7777;
  std::optional<std::uint8_t> ibiLength = 0x99;
  EXPECT_EQ(sdk_->i3cCccGETMRL(0x08, mrl, ibiLength, Flags::NONE), GetParam().expected);
  EXPECT_EQ(mrl, GetParam().mrl);
  EXPECT_EQ(ibiLength, GetParam().ibiLength);
}

// Count 2 reads the MRL and clears ibiLength; count 3 also reads the byte at offset 12 as the IBI
// length. Count 3 with only 12 bytes, or any 11-byte reply, changes nothing and yields the
// firmware error or SDK_ERROR_WRONG_RESPONSE. Any other count, such as 4, behaves like 2: 0x00,
// 0x40 gives 64 and the extra 0x05 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetMrlDecoding,
    ::testing::Values(MrlCase{"TwoBytesClearIbiLength", cccReply(StatusCode::SUCCESS, {0x02, 0x00}, 2),
                              StatusCode::SUCCESS, 512, std::nullopt},
                      MrlCase{"ThreeBytesSetIbiLength", cccReply(StatusCode::SUCCESS, {0x01, 0x00, 0x10}, 3),
                              StatusCode::SUCCESS, 256, 0x10},
                      MrlCase{"CountThreeButTwelveBytes", cccReply(StatusCode::SUCCESS, {0x01, 0x00}, 3),
                              StatusCode::SDK_ERROR_WRONG_RESPONSE, 0x7777, 0x99},
                      MrlCase{"CountThreeButTwelveBytesWithError",
                              cccReply(StatusCode::FW_I3C_NACK_ADDRESS, {0x01, 0x00}, 3),
                              StatusCode::FW_I3C_NACK_ADDRESS, 0x7777, 0x99},
                      MrlCase{"ElevenBytes", cccReply(StatusCode::SUCCESS, {0x01}, 2),
                              StatusCode::SDK_ERROR_WRONG_RESPONSE, 0x7777, 0x99},
                      MrlCase{"OtherCountIgnoresExtraByte",
                              cccReply(StatusCode::FW_I3C_TRANSFER_MRL_REACHED, {0x00, 0x40, 0x05}, 4),
                              StatusCode::FW_I3C_TRANSFER_MRL_REACHED, 64, std::nullopt}),
    [](const auto& testInfo) { return testInfo.param.name; });

// ---- RSTACT direct ---------------------------------------------------------------------

TEST_F(BusResults, RstactDirectReadWritesTheByteReadBack) {
  // Read direction: the reply's byte at offset 10 (0x3C) is stored through out.
  adapter_->expect(
      requestBody({0x09, 0x19, 0x08, 0x11, 0x01, 0x9A, 0x81}).replyEchoId(cccReply(StatusCode::SUCCESS, {0x3C}, 1)));
  std::uint8_t out = 0;
  EXPECT_EQ(sdk_->i3cCccRSTACTDirect(0x08, I3cTargetResetDefByte::RETURN_TIME_RESET_PERIPHERAL,
                                     I3cTransferDirection::READ, &out, Flags::NONE),
            StatusCode::SUCCESS);
  EXPECT_EQ(out, 0x3C);
}

TEST_F(BusResults, RstactDirectWriteNeverWritesTheOutByte) {
  // Write direction: out keeps 0x5A even though the reply holds a data byte.
  adapter_->expect(
      requestBody({0x09, 0x19, 0x08, 0x10, 0x00, 0x9A, 0x01}).replyEchoId(cccReply(StatusCode::SUCCESS, {0x3C}, 1)));
  std::uint8_t out = 0x5A;
  EXPECT_EQ(sdk_->i3cCccRSTACTDirect(0x08, I3cTargetResetDefByte::RESET_I3C_PERIPHERAL, I3cTransferDirection::WRITE,
                                     &out, Flags::NONE),
            StatusCode::SUCCESS);
  EXPECT_EQ(out, 0x5A);
}

TEST_F(BusResults, RstactDirectReadWithoutDataOrPointer) {
  answer(cmd::I3C_CCC_TRANSFER, cccReply(StatusCode::SUCCESS, {}, 0));
  answer(cmd::I3C_CCC_TRANSFER, cccReply(StatusCode::FW_I3C_NACK_ADDRESS, {}, 0));
  answer(cmd::I3C_CCC_TRANSFER, cccReply(StatusCode::SUCCESS, {}, 0));
  std::uint8_t out = 0x5A;
  // Helper that varies only the out pointer across the three queued replies.
  const auto read = [&](std::uint8_t* target) {
    return sdk_->i3cCccRSTACTDirect(0x08, I3cTargetResetDefByte::RESET_WHOLE_TARGET, I3cTransferDirection::READ, target,
                                    Flags::NONE);
  };
  // With a pointer given, a data-less SUCCESS reply fails the length check; a data-less reply with
  // a firmware error returns that error instead.
  EXPECT_EQ(read(&out), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(read(&out), StatusCode::FW_I3C_NACK_ADDRESS);
  EXPECT_EQ(read(nullptr), StatusCode::SUCCESS);  // nothing to write: no length demand
  EXPECT_EQ(out, 0x5A);
}

}  // namespace
}  // namespace velmo::sdktest
