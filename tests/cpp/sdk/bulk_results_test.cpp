// Bulk operations of VelmoSDK end to end: the capability report and its
// cache, the gate's order of checks, bulk writes over the OUT endpoint and
// bulk reads that collect the announced bytes from the IN endpoint.
#include <functional>
#include <string>
#include <vector>

#include "sdk_test_fixture.h"

namespace velmo::sdktest {
namespace {

using Bytes = VelmoSDK::Bytes;
// Every I3C call below passes these empty flags, so the flags stay the same across all cases.
constexpr auto kNone = I3cTransferFlags::NONE;
// libusb's LIBUSB_ERROR_IO.
constexpr int kLibusbErrorIo = -1;

// Fills count bytes with first, first+1 and so on, and the uint8_t cast wraps past 0xFF, so
// counting(4, 0xFE) is FE FF 00 01. Neighbouring bytes always differ, so comparing with the
// expected buffer catches repeated or reordered chunks.
ByteBuffer counting(std::size_t count, std::uint8_t first = 0) {
  ByteBuffer bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// The capability report: lead byte, enabled, two bytes not interpreted, the
// announced entry count, then 7-byte entries.
ByteBuffer capabilityReport(std::uint8_t leadByte, bool enabled, std::uint8_t announced,
                            const std::vector<BulkGroupSupport>& entries) {
  // The five payload bytes are the lead byte, the enabled flag as 1 or 0, two filler bytes and the
  // announced count; the count is written apart from the entries, so a test can announce more
  // entries than it appends.
  ByteBuffer frame = responseFrame(cmd::GET_BULK_CAPABILITIES, StatusCode::SUCCESS,
                                   {leadByte, static_cast<std::uint8_t>(enabled ? 1 : 0), 0xEE, 0xEE, announced});
  for (const auto& entry : entries) {
    // Each entry is one byte of family, two of payload limit and four of command mask, 7 bytes in
    // all, in whatever byte order wire::putU16 and putU32 use.
    wire::putU8(frame, entry.group);
    wire::putU16(frame, entry.maxPayload);
    wire::putU32(frame, entry.commandMask);
  }
  return frame;
}

// Every family reported, every command bulk-capable, no size limit.
ByteBuffer everythingEnabled() {
  // Families 2, 3 and 6 are the ones the I2C, SPI and I3C calls are checked against in the tests
  // below; with a limit of 0, only each encoder's own size limit is left.
  return capabilityReport(1, true, 3, {{2, 0, 0xFFFFFFFF}, {3, 0, 0xFFFFFFFF}, {6, 0, 0xFFFFFFFF}});
}

// A read answer: the header, zeros up to the count field, the count.
ByteBuffer readAnswer(Command command, StatusCode status, std::size_t countOffset, std::uint16_t count) {
  // countOffset must be at least the length responseFrame produces, or resize cuts into the
  // header; the count then lands at countOffset and countOffset+1, so offset 7 puts an I2C read's
  // count in bytes 7 and 8.
  ByteBuffer frame = responseFrame(command, status);
  frame.resize(countOffset, 0);
  wire::putU16(frame, count);
  return frame;
}

// One bulk call, with the buffer a read fills.
struct BulkCall {
  std::string name;
  // Writes ignore the buffer and reads fill it, so one signature covers all sixteen calls.
  std::function<StatusCode(VelmoSDK&, ByteBuffer&)> call;
};

std::vector<BulkCall> everyBulkCall() {
  // Static locals need no capture, so the lambdas below stay capture-free and the data outlives
  // each returned list.
  static const ByteBuffer data = counting(16);
  static const ByteBuffer sub{0x01};
  // The list includes a read of 0 bytes, which the gate test shows is a wrong request once bulk is
  // available; here it must still come back as unavailable, so the interface check runs before any
  // length check.
  return {
      {"i2cWriteBulk", [](VelmoSDK& s, ByteBuffer&) { return s.i2cWriteBulk(0, 0x50, sub, data, false); }},
      {"i2cReadBulk", [](VelmoSDK& s, ByteBuffer& out) { return s.i2cReadBulk(0, 0x50, sub, 16, out, false); }},
      {"i2cReadBulk of 0", [](VelmoSDK& s, ByteBuffer& out) { return s.i2cReadBulk(0, 0x50, sub, 0, out, false); }},
      {"spiWriteBulk", [](VelmoSDK& s, ByteBuffer&) { return s.spiWriteBulk(data); }},
      {"spiReadBulk", [](VelmoSDK& s, ByteBuffer& out) { return s.spiReadBulk(sub, out, 16); }},
      {"spiTransferBulk", [](VelmoSDK& s, ByteBuffer& out) { return s.spiTransferBulk(data, out, 16); }},
      {"i3cSdrWriteBulk", [](VelmoSDK& s, ByteBuffer&) { return s.i3cSdrWriteBulk(8, sub, data, kNone); }},
      {"i3cHdrDdrWriteBulk", [](VelmoSDK& s, ByteBuffer&) { return s.i3cHdrDdrWriteBulk(8, 0x20, data, kNone); }},
      {"i3cLegacyI2cWriteBulk", [](VelmoSDK& s, ByteBuffer&) { return s.i3cLegacyI2cWriteBulk(8, sub, data, kNone); }},
      {"i3cSdrReadBulk", [](VelmoSDK& s, ByteBuffer& out) { return s.i3cSdrReadBulk(8, sub, 16, out, kNone); }},
      {"i3cHdrDdrReadBulk", [](VelmoSDK& s, ByteBuffer& out) { return s.i3cHdrDdrReadBulk(8, 0xA0, 16, out, kNone); }},
      {"i3cLegacyI2cReadBulk",
       [](VelmoSDK& s, ByteBuffer& out) { return s.i3cLegacyI2cReadBulk(8, sub, 16, out, kNone); }},
      {"i2cTargetWriteMemory", [](VelmoSDK& s, ByteBuffer&) { return s.i2cTargetWriteMemory(0, data); }},
      {"i2cTargetReadMemory", [](VelmoSDK& s, ByteBuffer& out) { return s.i2cTargetReadMemory(0, 16, out); }},
      {"spiTargetWriteMemory", [](VelmoSDK& s, ByteBuffer&) { return s.spiTargetWriteMemory(0, data); }},
      {"spiTargetReadMemory", [](VelmoSDK& s, ByteBuffer& out) { return s.spiTargetReadMemory(0, 16, out); }},
  };
}

TEST_F(SdkTest, WithoutBulkInterfaceEveryBulkCallIsUnavailableAndNothingIsSent) {
  ASSERT_FALSE(sdk_->isBulkTransportAvailable());
  for (const BulkCall& bulk : everyBulkCall()) {
    SCOPED_TRACE(bulk.name);
    // Pre-filling with 0xEE lets the check below show that a refused call leaves the caller's
    // buffer untouched rather than cleared.
    ByteBuffer out{0xEE};
    EXPECT_EQ(bulk.call(*sdk_, out), StatusCode::SDK_ERROR_BULK_UNAVAILABLE);
    EXPECT_EQ(out, ByteBuffer{0xEE});
  }
  // Not even the capability query.
  EXPECT_TRUE(requests().empty());
}

TEST_F(SdkTest, BulkCallsBeforeConnectingReportTheDisconnect) {
  // The base fixture has no bulk interface, yet every call reports the disconnect, so the
  // connection is checked before bulk availability.
  sdk_->disconnect();
  for (const BulkCall& bulk : everyBulkCall()) {
    SCOPED_TRACE(bulk.name);
    ByteBuffer out;
    EXPECT_EQ(bulk.call(*sdk_, out), StatusCode::SDK_ERROR_DISCONNECT);
  }
}

// Adds the bulk interface to the fixture; every test must script the capability query, because the
// first bulk call or getBulkCapabilities on a connection sends it.
class BulkSdkTest : public SdkTest {
 protected:
  bool withBulkInterface() const override { return true; }

  void enableEverything() { answer(cmd::GET_BULK_CAPABILITIES, everythingEnabled()); }

  // Expects `command`; when it arrives, queues `chunks` on the bulk IN
  // endpoint, then answers with `reply` (carrying the request's id).
  void answerWithBulkData(Command command, ByteBuffer reply, std::vector<ByteBuffer> chunks) {
    // Queuing happens inside the reply callback, before the answer is returned, so the data is
    // already waiting on the IN endpoint once the SDK has the answer and starts reading.
    adapter_->expect(Expectation::command(command.id())
                         .replyWith([this, reply = std::move(reply),
                                     chunks = std::move(chunks)](const ScriptedAdapter::Bytes& request) {
                           for (const auto& chunk : chunks) device_.queueBulkIn(chunk);
                           ByteBuffer frame = reply;
                           frame[0] = request.at(0);
                           frame[1] = request.at(1);
                           return std::vector<ScriptedAdapter::Bytes>{frame};
                         }));
  }

  // Counts bytes queued on the virtual IN endpoint that nobody has read: 17 or 5 left over shows
  // the SDK issued no read, and 0 shows it drained the endpoint.
  std::uint64_t bulkInPending() const {
    vusb_device_stats stats{};
    vusb_get_device_stats(device_.id(), &stats);
    return stats.bulk_in_pending;
  }
};

TEST_F(BulkSdkTest, ReportKeepsOnlyCompleteEntriesAndIsAskedOncePerConnection) {
  // Three entries announced, two complete, then three bytes of a third.
  ByteBuffer report = capabilityReport(0xA5, true, 3, {{2, 4096, 0x180}, {3, 0, 0x1A0}});
  // Three bytes of a 7-byte entry: the parser drops them even though the announced count of 3
  // covers that entry, leaving two groups.
  report.insert(report.end(), {6, 0x00, 0x04});
  answer(cmd::GET_BULK_CAPABILITIES, report);

  // The first call on this connection sends the query answered above.
  const BulkCapabilities& caps = sdk_->getBulkCapabilities();
  EXPECT_TRUE(caps.queried);
  EXPECT_EQ(caps.leadByte, 0xA5);
  EXPECT_TRUE(caps.enabled);
  ASSERT_EQ(caps.groups.size(), 2u);
  EXPECT_EQ(caps.groups[0].group, 2);
  EXPECT_EQ(caps.groups[0].maxPayload, 4096);
  EXPECT_EQ(caps.groups[0].commandMask, 0x180u);
  EXPECT_EQ(caps.groups[1].group, 3);
  EXPECT_EQ(caps.groups[1].commandMask, 0x1A0u);
  // Cached: no second query (TearDown would see an unexpected request).
  EXPECT_EQ(sdk_->getBulkCapabilities().groups.size(), 2u);

  // A new connection asks again.
  answer(cmd::GET_BULK_CAPABILITIES, capabilityReport(0, false, 0, {}));
  // The answer is queued before reconnecting, so it is waiting whichever step of the new
  // connection sends the query; the empty report then replaces the cached groups.
  sdk_->disconnect();
  ASSERT_TRUE(sdk_->connect(kAdapterPath));
  EXPECT_FALSE(sdk_->getBulkCapabilities().enabled);
  EXPECT_TRUE(sdk_->getBulkCapabilities().groups.empty());
}

TEST_F(BulkSdkTest, UnansweredQueryIsRepeatedByTheNextBulkCall) {
  // With no answer the result is not cached, unlike the refused query of the next test, so the
  // next bulk call asks again.
  ignore(cmd::GET_BULK_CAPABILITIES);
  EXPECT_EQ(sdk_->spiWriteBulk(counting(4)), StatusCode::SDK_ERROR_BULK_UNAVAILABLE);

  // The second query is answered and the call goes through.
  enableEverything();
  answer(cmd::SPI_WRITE_BULK, responseFrame(cmd::SPI_WRITE_BULK, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->spiWriteBulk(counting(4)), StatusCode::SUCCESS);
  // The four payload bytes appear on the bulk OUT endpoint.
  EXPECT_EQ(device_.bulkOutData(), counting(4));
}

TEST_F(BulkSdkTest, RefusedQueryLeavesBulkDisabledForTheConnection) {
  // A non-success status, here an unrelated firmware code, refuses the query; unlike no answer,
  // this result is cached as queried but not enabled for the rest of the connection.
  answer(cmd::GET_BULK_CAPABILITIES, responseFrame(cmd::GET_BULK_CAPABILITIES, StatusCode::FW_I2C_NACK_ADDRESS));
  ByteBuffer out;
  EXPECT_EQ(sdk_->i2cReadBulk(0, 0x50, {}, 4, out, false), StatusCode::SDK_ERROR_BULK_UNAVAILABLE);
  // Remembered: the second call asks nothing.
  EXPECT_EQ(sdk_->spiWriteBulk(counting(4)), StatusCode::SDK_ERROR_BULK_UNAVAILABLE);
  EXPECT_TRUE(sdk_->getBulkCapabilities().queried);
  EXPECT_FALSE(sdk_->getBulkCapabilities().enabled);
}

TEST_F(BulkSdkTest, DisabledReportRefusesEveryCommand) {
  // The enabled flag overrides the all-ones mask of family 2; the count of one request shows only
  // the query went out.
  answer(cmd::GET_BULK_CAPABILITIES, capabilityReport(0, false, 1, {{2, 0, 0xFFFFFFFF}}));
  EXPECT_EQ(sdk_->i2cWriteBulk(0, 0x50, {}, counting(4), false), StatusCode::SDK_ERROR_BULK_UNAVAILABLE);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(BulkSdkTest, GateChecksBitFamilyLengthAndLimitBeforeSending) {
  // I2C: writes only, at most 4096 bytes. SPI: writes and reads, no limit.
  // I3C: not reported.
  const std::uint32_t i2cMask = bulkCommandBit(cmd::I2C_WRITE_BULK.code);
  const std::uint32_t spiMask = bulkCommandBit(cmd::SPI_WRITE_BULK.code) | bulkCommandBit(cmd::SPI_READ_BULK.code);
  answer(cmd::GET_BULK_CAPABILITIES, capabilityReport(0, true, 2, {{2, 4096, i2cMask}, {3, 0, spiMask}}));
  // 4097 is one byte above the I2C family limit and 32769 one above the limit the SPI write
  // encoder applies on its own, so each refusal sits just past a boundary.
  const ByteBuffer over4k = counting(4097);
  const ByteBuffer over32k = counting(32769);
  ByteBuffer out;
  struct Refusal {
    std::string name;
    std::function<StatusCode()> call;
    StatusCode expected;
  };
  // A set bit with a bad length gives a wrong request, while a clear bit or a missing family gives
  // unavailable; the SPI read of 0 is rejected even though its bit and family are present.
  const std::vector<Refusal> refusals{
      {"I2C write above the family limit", [&] { return sdk_->i2cWriteBulk(0, 0x50, {}, over4k, false); },
       StatusCode::SDK_ERROR_WRONG_REQUEST},
      {"I2C read: bit clear", [&] { return sdk_->i2cReadBulk(0, 0x50, {}, 16, out, false); },
       StatusCode::SDK_ERROR_BULK_UNAVAILABLE},
      {"I2C target write: bit clear", [&] { return sdk_->i2cTargetWriteMemory(0, counting(4)); },
       StatusCode::SDK_ERROR_BULK_UNAVAILABLE},
      {"I3C: family not reported", [&] { return sdk_->i3cSdrWriteBulk(8, {}, counting(4), kNone); },
       StatusCode::SDK_ERROR_BULK_UNAVAILABLE},
      {"SPI read of 0", [&] { return sdk_->spiReadBulk({}, out, 0); }, StatusCode::SDK_ERROR_WRONG_REQUEST},
      {"SPI write of 32769: no family limit, the encoder's own applies", [&] { return sdk_->spiWriteBulk(over32k); },
       StatusCode::SDK_ERROR_WRONG_REQUEST},
      {"SPI transfer: bit clear", [&] { return sdk_->spiTransferBulk({}, out, 16); },
       StatusCode::SDK_ERROR_BULK_UNAVAILABLE},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(refusal.call(), refusal.expected);
  }
  EXPECT_EQ(requests().size(), 1u);  // the capability query only

  answer(cmd::I2C_WRITE_BULK, responseFrame(cmd::I2C_WRITE_BULK, StatusCode::SUCCESS));
  // Exactly 4096 bytes pass, so the family limit is inclusive, as is the encoder's 32768 below;
  // both payloads then appear back to back on the OUT endpoint.
  EXPECT_EQ(sdk_->i2cWriteBulk(0, 0x50, {}, counting(4096), false), StatusCode::SUCCESS);
  answer(cmd::SPI_WRITE_BULK, responseFrame(cmd::SPI_WRITE_BULK, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->spiWriteBulk(counting(32768)), StatusCode::SUCCESS);
  EXPECT_EQ(device_.bulkOutData().size(), 4096u + 32768u);
}

TEST_F(BulkSdkTest, EncoderLimitsStillApplyAfterTheGate) {
  enableEverything();
  ByteBuffer out;
  // Every family reports a limit of 0, so these sizes pass the gate and are refused by each
  // command's encoder; the limits differ per command, since 32768 is refused here for an I3C SDR
  // read but accepted for an SPI write in the gate test.
  EXPECT_EQ(sdk_->spiTransferBulk(counting(1025), out, 16), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i3cHdrDdrWriteBulk(8, 0x20, counting(1023), kNone), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i3cHdrDdrReadBulk(8, 0xA0, 1026, out, kNone), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i3cSdrReadBulk(8, {}, 32768, out, kNone), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(BulkSdkTest, WritesSendTheWholeBufferAfterOneCommand) {
  enableEverything();
  // The firmware's status is returned as it came, even though it names an incomplete read on a
  // write; two requests means the query plus one command for all 1024 bytes.
  answer(cmd::I3C_TRANSFER_BULK, responseFrame(cmd::I3C_TRANSFER_BULK, StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ));
  EXPECT_EQ(sdk_->i3cHdrDdrWriteBulk(8, 0x20, counting(1024), kNone), StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ);
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(device_.bulkOutData(), counting(1024));
}

TEST_F(BulkSdkTest, ReadsCollectExactlyTheAnnouncedBytesFromShortChunks) {
  enableEverything();
  struct ReadCase {
    std::string name;
    Command command;
    std::size_t countOffset;
    std::function<StatusCode(ByteBuffer&)> call;
  };
  // countOffset is where each command's answer carries the returned byte count: 7 for I2C reads, 6
  // for SPI reads and transfers, and 8 for target reads and every I3C read.
  const std::vector<ReadCase> cases{
      {"i2cReadBulk", cmd::I2C_READ_BULK, 7,
       [&](ByteBuffer& out) { return sdk_->i2cReadBulk(1, 0x50, ByteBuffer{0x10}, 64, out, false); }},
      {"spiReadBulk", cmd::SPI_READ_BULK, 6,
       [&](ByteBuffer& out) {
         return sdk_->spiReadBulk(ByteBuffer{0x03, 0, 0}, out, 64);
       }},
      {"spiTransferBulk", cmd::SPI_TRANSFER_BULK, 6,
       [&](ByteBuffer& out) { return sdk_->spiTransferBulk(ByteBuffer{0x9F}, out, 64); }},
      {"i2cTargetReadMemory", cmd::I2C_TARGET_READ_MEMORY, 8,
       [&](ByteBuffer& out) { return sdk_->i2cTargetReadMemory(0x10, 64, out); }},
      {"spiTargetReadMemory", cmd::SPI_TARGET_READ_MEMORY, 8,
       [&](ByteBuffer& out) { return sdk_->spiTargetReadMemory(0x10, 64, out); }},
      {"i3cSdrReadBulk", cmd::I3C_TRANSFER_BULK, 8,
       [&](ByteBuffer& out) { return sdk_->i3cSdrReadBulk(8, {}, 64, out, kNone); }},
      {"i3cHdrDdrReadBulk", cmd::I3C_TRANSFER_BULK, 8,
       [&](ByteBuffer& out) { return sdk_->i3cHdrDdrReadBulk(8, 0xA0, 64, out, kNone); }},
      {"i3cLegacyI2cReadBulk", cmd::I3C_TRANSFER_BULK, 8,
       [&](ByteBuffer& out) { return sdk_->i3cLegacyI2cReadBulk(0x50, {}, 64, out, kNone); }},
  };
  for (const ReadCase& read : cases) {
    SCOPED_TRACE(read.name);
    // 40 of the 64 asked for, in chunks of 7, 13 and 20 bytes.
    const ByteBuffer data = counting(40, 0x30);
    // The SDK has to loop over short IN transfers until the announced 40 bytes arrive, and stop
    // there rather than wait for the 64 requested.
    answerWithBulkData(read.command, readAnswer(read.command, StatusCode::SUCCESS, read.countOffset, 40),
                       {ByteBuffer(data.begin(), data.begin() + 7), ByteBuffer(data.begin() + 7, data.begin() + 20),
                        ByteBuffer(data.begin() + 20, data.end())});
    ByteBuffer out{0xEE};
    EXPECT_EQ(read.call(out), StatusCode::SUCCESS);
    // Equality with data, rather than 0xEE followed by data, shows the buffer is replaced, not
    // appended to.
    EXPECT_EQ(out, data);
  }
}

TEST_F(BulkSdkTest, AnnouncingMoreThanAskedIsRefusedWithoutTouchingTheBulkChannel) {
  enableEverything();
  // The announced count is compared with the requested length before any IN read, which is why all
  // 17 queued bytes are still pending afterwards.
  answerWithBulkData(cmd::I2C_READ_BULK, readAnswer(cmd::I2C_READ_BULK, StatusCode::SUCCESS, 7, 17), {counting(17)});
  ByteBuffer out{0xEE};
  EXPECT_EQ(sdk_->i2cReadBulk(0, 0x50, {}, 16, out, false), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(out, ByteBuffer{0xEE});
  EXPECT_EQ(bulkInPending(), 17u);
}

TEST_F(BulkSdkTest, CountZeroReturnsTheStatusAndReadsNothing) {
  enableEverything();
  // A count of 0 means no IN read at all, so the 5 queued bytes remain; the output is still
  // cleared, unlike the refusals, where it is left untouched.
  answerWithBulkData(cmd::SPI_READ_BULK, readAnswer(cmd::SPI_READ_BULK, StatusCode::SUCCESS, 6, 0), {counting(5)});
  ByteBuffer out{0xEE};
  EXPECT_EQ(sdk_->spiReadBulk({}, out, 16), StatusCode::SUCCESS);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(bulkInPending(), 5u);
}

TEST_F(BulkSdkTest, IncompleteI3cReadComesBackWithItsBytes) {
  enableEverything();
  // For I3C reads this status still delivers the announced 10 bytes; the error test below shows
  // that other reads treat the same status as an error.
  answerWithBulkData(cmd::I3C_TRANSFER_BULK,
                     readAnswer(cmd::I3C_TRANSFER_BULK, StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ, 8, 10),
                     {counting(10, 0x80)});
  ByteBuffer out;
  EXPECT_EQ(sdk_->i3cSdrReadBulk(8, {}, 32, out, kNone), StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ);
  EXPECT_EQ(out, counting(10, 0x80));
}

TEST_F(BulkSdkTest, ErrorStatusIsReturnedWithoutReading) {
  enableEverything();
  struct ErrorCase {
    std::string name;
    Command command;
    StatusCode status;
    std::size_t countOffset;
    std::function<StatusCode(ByteBuffer&)> call;
  };
  const std::vector<ErrorCase> cases{
      {"I2C read NACK", cmd::I2C_READ_BULK, StatusCode::FW_I2C_NACK_ADDRESS, 7,
       [&](ByteBuffer& out) { return sdk_->i2cReadBulk(0, 0x50, {}, 16, out, false); }},
      {"the I3C incomplete status only delivers for I3C reads", cmd::I2C_TARGET_READ_MEMORY,
       StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ, 8,
       [&](ByteBuffer& out) { return sdk_->i2cTargetReadMemory(0, 16, out); }},
      {"I3C read with another error", cmd::I3C_TRANSFER_BULK, StatusCode::FW_SURPASSED_MEMORY_SIZE, 8,
       [&](ByteBuffer& out) { return sdk_->i3cLegacyI2cReadBulk(0x50, {}, 16, out, kNone); }},
  };
  for (const ErrorCase& error : cases) {
    SCOPED_TRACE(error.name);
    // Each answer announces 8 bytes but nothing is queued on the IN endpoint, so any read attempt
    // would time out and change the returned status.
    answer(error.command, readAnswer(error.command, error.status, error.countOffset, 8));
    ByteBuffer out{0xEE};
    EXPECT_EQ(error.call(out), error.status);
    EXPECT_EQ(out, ByteBuffer{0xEE});
  }
}

TEST_F(BulkSdkTest, AnswerTooShortForItsCountIsAWrongResponse) {
  enableEverything();
  // Going by the count offsets above, an I2C read answer needs 9 bytes to hold its count at
  // offsets 7 and 8, and an I3C one needs 10 for offsets 8 and 9; each is given one byte less.
  answer(cmd::I2C_READ_BULK, responseOfLength(cmd::I2C_READ_BULK, StatusCode::SUCCESS, {}, 8));
  answer(cmd::I3C_TRANSFER_BULK, responseOfLength(cmd::I3C_TRANSFER_BULK, StatusCode::SUCCESS, {}, 9));
  ByteBuffer out;
  EXPECT_EQ(sdk_->i2cReadBulk(0, 0x50, {}, 16, out, false), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(sdk_->i3cSdrReadBulk(8, {}, 16, out, kNone), StatusCode::SDK_ERROR_WRONG_RESPONSE);
}

TEST_F(BulkSdkTest, ReadThatTimesOutEmptiesTheBufferAndSaysWhy) {
  enableEverything();
  // 16 bytes are announced and only 8 queued, so the read waits until it times out; the partial
  // bytes are discarded and the message records 8 of 16.
  answerWithBulkData(cmd::SPI_TARGET_READ_MEMORY, readAnswer(cmd::SPI_TARGET_READ_MEMORY, StatusCode::SUCCESS, 8, 16),
                     {counting(8)});
  ByteBuffer out{0xEE};
  EXPECT_EQ(sdk_->spiTargetReadMemory(0, 16, out), StatusCode::SDK_ERROR_TIMEOUT);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(sdk_->getLastBulkError(), "bulk read timed out with 8 of 16 bytes");
}

TEST_F(BulkSdkTest, FailedReadDrainsStaleBytesSoTheNextReadStartsClean) {
  enableEverything();
  // 8 bytes, then a failing transfer, then 8 bytes that belong to nobody.
  adapter_->expect(
      Expectation::command(cmd::I2C_READ_BULK.id()).replyWith([this](const ScriptedAdapter::Bytes& request) {
        device_.queueBulkIn(counting(8));
        // Injects LIBUSB_ERROR_IO into the IN endpoint after the first 8 bytes; the next 8 bytes
        // stand for data left behind by the failed transfer.
        vusb_bulk_in_error(device_.id(), kLibusbErrorIo);
        device_.queueBulkIn(counting(8, 0xF0));
        ByteBuffer frame = readAnswer(cmd::I2C_READ_BULK, StatusCode::SUCCESS, 7, 16);
        frame[0] = request.at(0);
        frame[1] = request.at(1);
        return std::vector<ScriptedAdapter::Bytes>{frame};
      }));
  ByteBuffer out;
  // The transfer error comes back as a timeout, with the libusb error name kept in
  // getLastBulkError, and the SDK drains the endpoint so no stale byte is pending.
  EXPECT_EQ(sdk_->i2cReadBulk(0, 0x50, {}, 16, out, false), StatusCode::SDK_ERROR_TIMEOUT);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(sdk_->getLastBulkError(), "bulk read failed: LIBUSB_ERROR_IO");
  EXPECT_EQ(bulkInPending(), 0u);

  answerWithBulkData(cmd::I2C_READ_BULK, readAnswer(cmd::I2C_READ_BULK, StatusCode::SUCCESS, 7, 4),
                     {ByteBuffer{1, 2, 3, 4}});
  // The next read sees only its own 4 bytes, and a successful call resets the last bulk error to
  // empty.
  EXPECT_EQ(sdk_->i2cReadBulk(0, 0x50, {}, 16, out, false), StatusCode::SUCCESS);
  EXPECT_EQ(out, (ByteBuffer{1, 2, 3, 4}));
  EXPECT_EQ(sdk_->getLastBulkError(), "");
}

TEST_F(BulkSdkTest, UndeliveredWriteIsATimeoutWithItsReason) {
  enableEverything();
  // Pausing the OUT endpoint keeps the 100 payload bytes from being delivered after the command is
  // sent.
  ASSERT_EQ(vusb_bulk_out_pause(device_.id(), 1), 0);
  ignore(cmd::I2C_TARGET_WRITE_MEMORY);  // sent; the adapter waits for data that never comes
  EXPECT_EQ(sdk_->i2cTargetWriteMemory(0, counting(100)), StatusCode::SDK_ERROR_TIMEOUT);
  EXPECT_EQ(sdk_->getLastBulkError(), "bulk write timed out");
  // A timed-out write leaves the bulk transport marked available for later calls.
  EXPECT_TRUE(sdk_->isBulkTransportAvailable());
  // Resuming the endpoint puts the device back to normal before the fixture tears down.
  ASSERT_EQ(vusb_bulk_out_pause(device_.id(), 0), 0);
}

}  // namespace
}  // namespace velmo::sdktest
