// Target-mode results of VelmoSDK: the emulated memory size of the init
// calls, the I3C target memory read, and the calls answered by status only.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "sdk_test_fixture.h"

namespace velmo::sdktest {
namespace {

// A six-byte PID; the I3C setup calls need exactly this many bytes, and one fewer is refused
// before anything is sent.
const ByteBuffer kPid{0x04, 0x6A, 0x00, 0x00, 0x00, 0x01};

// An init answer: the header, then `body`, cut or padded to `length` bytes.
struct InitCase {
  // Used with SCOPED_TRACE, so a failure shows which init call it came from.
  std::string name;
  Command command;
  // Runs the init call with fixed arguments; the call writes the emulated memory size into the
  // given reference.
  std::function<StatusCode(VelmoSDK&, std::uint32_t&)> call;
  // 7 for the I2C calls, where byte 6 carries the bus id, and 6 for the SPI calls, where the size
  // follows the header directly.
  std::size_t sizeOffset;  // where the u32 memory size sits
};

// Four calls that report a memory size: two I2C and two SPI, each an init and a set-parameters
// variant.
std::vector<InitCase> initCases() {
  return {
      {"i2cTargetInit", cmd::I2C_TARGET_INIT,
       [](VelmoSDK& s, std::uint32_t& size) {
         return s.i2cTargetInit(1, 0x0123, I2cTargetAddressMode::BIT_10, I2cTargetMemoryLayout::BIT_16,
                                I2cTargetModel::EEPROM, size);
       },
       7},
      {"i2cTargetSetParameters", cmd::I2C_TARGET_SET_PARAMETERS,
       [](VelmoSDK& s, std::uint32_t& size) {
         return s.i2cTargetSetParameters(0, 0x50, I2cTargetAddressMode::BIT_7, I2cTargetMemoryLayout::BIT_8,
                                         I2cTargetModel::MEMORY, size);
       },
       7},
      {"spiTargetInit", cmd::SPI_TARGET_INIT,
       [](VelmoSDK& s, std::uint32_t& size) {
         return s.spiTargetInit(SpiMode::MODE_0, SpiBitOrder::MSB, SpiChipSelect::CS_0,
                                SpiChipSelectPolarity::ACTIVE_LOW, SpiTargetModel::FLASH, SpiTargetEngine::DMA, size);
       },
       6},
      {"spiTargetSetParameters", cmd::SPI_TARGET_SET_PARAMETERS,
       [](VelmoSDK& s, std::uint32_t& size) {
         return s.spiTargetSetParameters(SpiMode::MODE_3, SpiBitOrder::LSB, SpiChipSelect::CS_1,
                                         SpiChipSelectPolarity::ACTIVE_HIGH, SpiTargetModel::MEMORY,
                                         SpiTargetEngine::ISR, size);
       },
       6},
  };
}

// The answer with the memory size 0x00012345 at `sizeOffset`, cut to `length`.
ByteBuffer initAnswer(Command command, StatusCode status, std::size_t sizeOffset, std::size_t length) {
  // The header comes first, then byte 6, if sizeOffset is 7, is filled with 0x01, then the four
  // size bytes; for I2C with length 11 that is the complete frame, and with length 10 the last
  // size byte is cut off.
  ByteBuffer frame = responseFrame(command, status);
  frame.resize(sizeOffset, 0x01);  // the I2C bus id, where there is one
  wire::putU32(frame, 0x00012345);
  // Cuts the frame to `length`, or pads it with zeros if `length` is longer.
  frame.resize(length, 0);
  return frame;
}

TEST_F(SdkTest, TargetInitWritesTheMemorySizeOnlyWhenTheAnswerCarriesIt) {
  for (const InitCase& init : initCases()) {
    SCOPED_TRACE(init.name);
    // The frame length at which the four size bytes are all present: 11 for I2C, 10 for SPI.
    const std::size_t complete = init.sizeOffset + 4;
    struct Row {
      std::string what;
      StatusCode status;
      std::size_t length;
      StatusCode expected;
      std::uint32_t size;
    };
    // A frame one byte short still returns SUCCESS but leaves the size alone, and an error status
    // leaves the size alone even when all four bytes are there; the I2C error code is also used
    // for the SPI calls, since the status is passed back as it is.
    const std::vector<Row> rows{
        {"complete", StatusCode::SUCCESS, complete, StatusCode::SUCCESS, 0x00012345},
        {"one byte short: success, size unknown", StatusCode::SUCCESS, complete - 1, StatusCode::SUCCESS, 7},
        {"error status: size not taken", StatusCode::FW_I2C_TARGET_WRONG_MODEL, complete,
         StatusCode::FW_I2C_TARGET_WRONG_MODEL, 7},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      // One answer is queued for each row, so each call consumes exactly its own reply.
      answer(init.command, initAnswer(init.command, row.status, init.sizeOffset, row.length));
      // The sentinel 7 shows whether the call wrote the size or left it alone.
      std::uint32_t size = 7;
      EXPECT_EQ(init.call(*sdk_, size), row.expected);
      EXPECT_EQ(size, row.size);
    }
  }
}

TEST_F(SdkTest, I2cTargetInitSendsItsPayload) {
  // The address 0x0123 appears in the body as 0x23, 0x01, low byte first, right after the bus id
  // 1.
  adapter_->expect(requestBody({0x01, 0x0A, 0x01, 0x23, 0x01, 0x01, 0x01, 0x00, 0x01})
                       .replyEchoId(initAnswer(cmd::I2C_TARGET_INIT, StatusCode::SUCCESS, 7, 11)));
  std::uint32_t size = 0;
  EXPECT_EQ(sdk_->i2cTargetInit(1, 0x0123, I2cTargetAddressMode::BIT_10, I2cTargetMemoryLayout::BIT_16,
                                I2cTargetModel::EEPROM, size),
            StatusCode::SUCCESS);
  // The reply is the complete 11-byte frame, so the size is taken from it.
  EXPECT_EQ(size, 0x00012345u);
}

TEST_F(SdkTest, I3cTargetInitSendsThePidSplitIntoItsFields) {
  // The two counts of 1024 appear at the end of the body as 0x00, 0x04 each, low byte first.
  adapter_->expect(requestBody({0x01, 0x1A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x35, 0x02, 0x07, 0xC5, 0x30, 0x00,
                                0x04, 0x00, 0x04})
                       .replyEchoId(responseFrame(cmd::I3C_TARGET_INIT, StatusCode::FW_REGISTER_ADDRESS_OUT_OF_RANGE)));
  // The reply is a bare header with an error status; i3cTargetInit returns that status.
  EXPECT_EQ(sdk_->i3cTargetInit(I3cTargetMemoryLayout::MEMORY_1_BYTE_X_1024_REGS, kPid, 0x07, 0xC5, 0x30, 1024, 1024),
            StatusCode::FW_REGISTER_ADDRESS_OUT_OF_RANGE);
}

// Every call here fails with SDK_ERROR_WRONG_REQUEST before sending: a five-byte PID, static
// address 0x80 (0x30 is accepted elsewhere), a count of 1025, a write starting at 1024 and a read
// of 1025 bytes.
TEST_F(SdkTest, I3cTargetSetupRefusesBadArgumentsWithoutSending) {
  const ByteBuffer shortPid(kPid.begin(), kPid.end() - 1);
  const auto layout = I3cTargetMemoryLayout::MEMORY_1_BYTE_X_1024_REGS;
  EXPECT_EQ(sdk_->i3cTargetInit(layout, shortPid, 0, 0, 0x30, 0, 0), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i3cTargetSetParameters(layout, kPid, 0, 0, 0x80, 0, 0), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i3cTargetInit(layout, kPid, 0, 0, 0x30, 0, 1025), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i3cTargetWriteMemory(1024, ByteBuffer{1}), StatusCode::SDK_ERROR_WRONG_REQUEST);
  ByteBuffer out{0xEE};
  EXPECT_EQ(sdk_->i3cTargetReadMemory(0, 1025, out), StatusCode::SDK_ERROR_WRONG_REQUEST);
  // The refused read leaves the output buffer as it was.
  EXPECT_EQ(out, ByteBuffer{0xEE});
  EXPECT_TRUE(requests().empty());
}

// The count sits in bytes 6 to 7 and the data starts at byte 8; the copy takes the smaller of the
// count and the bytes actually present, so a count of 100 with 40 data bytes gives 40.
TEST_F(SdkTest, I3cTargetReadMemoryCopiesTheCountCappedToTheFrame) {
  struct Row {
    std::string what;
    ByteBuffer answer;
    StatusCode expected;
    std::size_t bytes;
  };
  // A frame too short to hold the count gives SUCCESS and an empty buffer, and an error status
  // does not stop the copy.
  const std::vector<Row> rows{
      {"count 100, 40 bytes present",
       responseOfLength(cmd::I3C_TARGET_READ_MEMORY, StatusCode::SUCCESS, {100, 0}, 8 + 40), StatusCode::SUCCESS, 40},
      {"count 4 of 10 present", responseOfLength(cmd::I3C_TARGET_READ_MEMORY, StatusCode::SUCCESS, {4, 0}, 18),
       StatusCode::SUCCESS, 4},
      {"error status still copies",
       responseOfLength(cmd::I3C_TARGET_READ_MEMORY, StatusCode::FW_SURPASSED_MEMORY_SIZE, {2, 0}, 10),
       StatusCode::FW_SURPASSED_MEMORY_SIZE, 2},
      {"no count field: empty", responseOfLength(cmd::I3C_TARGET_READ_MEMORY, StatusCode::SUCCESS, {}, 7),
       StatusCode::SUCCESS, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer(cmd::I3C_TARGET_READ_MEMORY, row.answer);
    ByteBuffer out{0xEE, 0xEE};
    EXPECT_EQ(sdk_->i3cTargetReadMemory(0x10, 100, out), row.expected);
    // The expected content is the frame itself from byte 8 onwards, cut to the number of bytes the
    // row allows.
    EXPECT_EQ(out, ByteBuffer(row.answer.begin() + 8, row.answer.begin() + 8 + static_cast<std::ptrdiff_t>(row.bytes)));
  }
}

TEST_F(SdkTest, I3cTargetReadMemoryLeavesTheBufferAloneWhenUnanswered) {
  // The request goes unanswered, so the call times out.
  ignore(cmd::I3C_TARGET_READ_MEMORY);
  ByteBuffer out{0xEE};
  EXPECT_EQ(sdk_->i3cTargetReadMemory(0, 4, out), StatusCode::SDK_ERROR_TIMEOUT);
  // After a timeout the buffer keeps its old content.
  EXPECT_EQ(out, ByteBuffer{0xEE});
}

TEST_F(SdkTest, StatusOnlyTargetCallsReturnTheStatusField) {
  // Three bytes are set and the other five stay zero, since std::array initialises the missing
  // elements to zero.
  static constexpr std::array<std::uint8_t, 8> jedec{0xEF, 0x40, 0x18};
  struct Row {
    std::string name;
    Command command;
    std::function<StatusCode(VelmoSDK&)> call;
  };
  const std::vector<Row> rows{
      {"i2cTargetSetEepromConfig", cmd::I2C_TARGET_SET_EEPROM_CONFIG,
       [](VelmoSDK& s) {
         return s.i2cTargetSetEepromConfig(256, 16, 5000, 5000, I2cTargetEepromBusyBehavior::NACK, 0xFF, 0, 0);
       }},
      {"i2cTargetErase", cmd::I2C_TARGET_ERASE,
       [](VelmoSDK& s) { return s.i2cTargetErase(I2cTargetEraseScope::CHIP, 0); }},
      {"i2cTargetSetRegisterRegion", cmd::I2C_TARGET_SET_REGISTER_REGION,
       [](VelmoSDK& s) { return s.i2cTargetSetRegisterRegion(0, 15, I2cTargetRegisterAccess::RO, 1, 0); }},
      {"spiTargetSetFlashConfig", cmd::SPI_TARGET_SET_FLASH_CONFIG,
       [](VelmoSDK& s) { return s.spiTargetSetFlashConfig(3, 256, 700, 3, jedec, 0); }},
      {"i3cTargetSetParameters", cmd::I3C_TARGET_SET_PARAMETERS,
       [](VelmoSDK& s) {
         return s.i3cTargetSetParameters(I3cTargetMemoryLayout::MEMORY_4_BYTES_X_256_REGS, kPid, 0, 0, 0x30, 8, 8);
       }},
      {"i3cTargetWriteMemory", cmd::I3C_TARGET_WRITE_MEMORY,
       [](VelmoSDK& s) { return s.i3cTargetWriteMemory(1023, ByteBuffer(1024, 0x5A)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each call, I2C, SPI or I3C alike, gets the same firmware error and must return it unchanged.
    answer(row.command, responseFrame(row.command, StatusCode::FW_I2C_TARGET_REGION_TABLE_FULL));
    EXPECT_EQ(row.call(*sdk_), StatusCode::FW_I2C_TARGET_REGION_TABLE_FULL);
  }
}

}  // namespace
}  // namespace velmo::sdktest
