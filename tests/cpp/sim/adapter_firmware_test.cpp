// The virtual adapter's firmware at the frame level: dispatch, refusal of
// bad input, scenes, and the bulk and target-mode commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/status_code.h"
#include "sim/adapter/firmware.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velmo::StatusCode;
namespace cmd = velmo::cmd;

// Reserved up front: GCC 12 warns falsely (-Warray-bounds) about growing
// the small vector beginRequest returns.
Bytes request(std::uint16_t id, velmo::Command command, const Bytes& payload = {}) {
  // Builds a command frame: a 16-bit transaction id, then the command's code and group bytes, then
  // the payload. Answers echo the id, which is how the tests match a response to its request.
  Bytes frame;
  frame.reserve(4 + payload.size());
  // Written low byte first, the same order EveryTruncationIsAnsweredSafely spells out by hand as
  // {0x34, 0x12} for the id 0x1234.
  velmo::wire::putU16(frame, id);
  // Code then group: read back together as one 16-bit command id, the code is the low byte and the
  // group the high byte.
  frame.push_back(command.code);
  frame.push_back(command.group);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The default scene with a small flash: tests that build many firmwares
// stay cheap (also under the sanitizers). No part takes time: these tests
// are about the frames, not about write cycles.
SceneSpec lightScene() {
  // Starts from the full default scene, so the parts and their addresses are the ones the attach
  // and control tests collide with.
  SceneSpec scene = defaultScene();
  for (PartSpec& part : scene.parts) {
    // Only parts whose model kind is "flash" are shrunk; every other part keeps its default
    // parameters.
    if (part.model->kind == "flash") part.params.set("size", std::int64_t{4096});
  }
  // Zero is inside the 0..100 range the scene parser accepts for time_scale, so this is an
  // ordinary scene setting and not a special test path.
  scene.timeScale = 0;
  return scene;
}

// The memory of the I3C target at `index` on the bus.
Bytes i3cMemory(const Firmware& fw, std::size_t index) {
  // Left empty if readState fails, so a later .at() on it throws and fails the test instead of
  // reading garbage.
  Bytes memory;
  // at() throws on an index past the bus's targets, so a test that expects a target that is absent
  // fails loudly.
  EXPECT_TRUE(fw.i3cBus.at(index).device->readState("memory", memory));
  return memory;
}

// Shorthand so expectations read status(frame) and compare it to a StatusCode cast to 16 bits.
std::uint16_t status(const Bytes& frame) { return velmo::frameStatus(frame); }

// Each test gets its own Firmware built from lightScene; `last` keeps the whole Outbox of the
// latest answer so a test can read bulkIn or other outputs besides the first frame.
class FirmwareTest : public ::testing::Test {
 protected:
  // The response of one command (the first frame sent).
  Bytes answer(velmo::Command command, Bytes payload = {}) {
    // Every request uses the id 0x1234, so a response with any other id shows the firmware did not
    // echo it.
    last = firmware.process(request(0x1234, command, payload));
    EXPECT_FALSE(last.frames.empty());
    // Returning early avoids indexing an empty frame list after the expectation above has already
    // failed.
    if (last.frames.empty()) return {};
    // Both the transaction id and the command id must come back unchanged, whatever the status.
    EXPECT_EQ(velmo::frameTransactionId(last.frames[0]), 0x1234);
    EXPECT_EQ(velmo::frameCommandId(last.frames[0]), command.id());
    return last.frames[0];
  }

  // Built once per test, so state left by one test (a started bus, a pending bulk transfer) never
  // reaches another.
  Firmware firmware{lightScene()};
  Outbox last;
};

TEST_F(FirmwareTest, UnknownCodesAreUnsupported) {
  // Each id is a well-formed four-byte header the firmware does not dispatch, including the
  // all-zero id; each must still draw an answer, with FW_UNSUPPORTED_COMMAND, rather than being
  // dropped.
  for (const velmo::Command command : {velmo::Command{0x04, 3}, velmo::Command{0x09, 3}, velmo::Command{0x7F, 0x01},
                                       velmo::Command{0x19, 0x81}, velmo::Command{0x00, 0x00}}) {
    EXPECT_EQ(status(answer(command)), static_cast<std::uint16_t>(StatusCode::FW_UNSUPPORTED_COMMAND));
  }
}

TEST_F(FirmwareTest, FramesTooShortForACommandAreDropped) {
  // Zero, one and three bytes: fewer than four leaves no room for the id and the command, so there
  // is nothing to echo and no frame comes back.
  for (const Bytes& frame : {Bytes{}, Bytes{1}, Bytes{1, 2, 3}}) EXPECT_TRUE(firmware.process(frame).frames.empty());
}

// Every command cut short at every length is answered (never read past its
// frame); commands that need a payload refuse a missing one.
TEST_F(FirmwareTest, EveryTruncationIsAnsweredSafely) {
  // Payload prefixes are cut from this filler; lengths stop at 24, so only the first 24 bytes are
  // ever used.
  const Bytes full(64, 0x01);
  const SceneSpec scene = lightScene();
  // commands() lists every id the firmware dispatches, so a new command is covered without
  // touching this test.
  for (const CommandId id : firmware.commands()) {
    if (id == cmd::RESET_DEVICE.id() || id == cmd::ENTER_BOOT_MODE.id()) continue;  // never answered
    for (std::size_t length = 0; length < 24; ++length) {
      // A fresh firmware for each length keeps a bulk wait or bus setup left by a shorter frame
      // from changing how the next one is answered; lightScene keeps this many constructions
      // cheap.
      Firmware fresh{scene};
      // The header by hand: id 0x1234 low byte first, then the command id split into its low and
      // high bytes.
      Bytes frame{0x34, 0x12, static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
      frame.insert(frame.end(), full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
      const Outbox out = fresh.process(frame);
      // The only frame allowed to go unanswered is one that has put the firmware into waiting for
      // bulk-out data.
      if (out.frames.empty()) {
        EXPECT_TRUE(fresh.pendingBulkOut.has_value()) << std::hex << id << " length " << length;
        continue;
      }
      EXPECT_EQ(velmo::frameCommandId(out.frames[0]), id);
      // Even a refusal carries at least the full response header, so the host can always read the
      // id, command and status.
      EXPECT_GE(out.frames[0].size(), velmo::kResponseHeaderSize);
    }
  }
}

// Each command listed reads fields from its payload; sent with none, it must answer
// FW_INVALID_PARAMETER rather than read past the frame.
TEST_F(FirmwareTest, MissingParametersAreInvalid) {
  const velmo::Command needsPayload[] = {cmd::GET_USB_STRING,   cmd::I2C_WRITE,          cmd::I2C_READ,
                                         cmd::SPI_TRANSFER,     cmd::GPIO_DIGITAL_WRITE, cmd::I3C_TRANSFER,
                                         cmd::I3C_CCC_TRANSFER, cmd::UART_SEND_MESSAGE,  cmd::I3C_TARGET_WRITE_MEMORY};
  for (const velmo::Command command : needsPayload) {
    EXPECT_EQ(status(answer(command)), static_cast<std::uint16_t>(StatusCode::FW_INVALID_PARAMETER))
        << std::hex << command.id();
  }
}

TEST_F(FirmwareTest, LengthFieldBeyondTheFrameIsInvalid) {
  // The bus is brought up first, with the layout i2cUp builds (bus, a 32-bit clock, then 5), so
  // the refusal below can only come from the length field.
  answer(cmd::I2C_CONTROLLER_INIT, {0, 0x80, 0x1A, 0x06, 0x00, 5});
  // bus 0, length 10, address 0x50, no subaddress, but only 2 data bytes
  const Bytes frame = answer(cmd::I2C_WRITE, {0, 10, 0, 0x50, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB});
  // The payload follows the i2cTransfer layout: bus, 16-bit length 10, address, subaddress count
  // 0, four subaddress bytes, the stop flag, then only two data bytes, eight short of the declared
  // length.
  EXPECT_EQ(status(frame), static_cast<std::uint16_t>(StatusCode::FW_INVALID_PARAMETER));
}

TEST_F(FirmwareTest, RandomFramesAreAnsweredWithTheirIdAndCommand) {
  // A fixed seed makes the 5000 frames the same on every run, so a failure reproduces.
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> byte(0, 255);
  // Sizes start at 4, the smallest frame that is answered at all, and run to 80.
  std::uniform_int_distribution<int> size(4, 80);
  const auto commands = firmware.commands();
  // A uniform index into the dispatched ids.
  std::uniform_int_distribution<std::size_t> pick(0, commands.size() - 1);
  // One firmware serves all 5000 frames, so state left by one random frame carries into the next.
  for (int i = 0; i < 5000; ++i) {
    Bytes frame(static_cast<std::size_t>(size(random)));
    for (auto& b : frame) b = static_cast<std::uint8_t>(byte(random));
    if (i % 2 == 0) {  // half of them aim at real commands
      const CommandId id = commands[pick(random)];
      // Overwrites the command bytes with a real id, low byte then high, so the random payload
      // reaches a real handler instead of the unsupported path.
      frame[2] = static_cast<std::uint8_t>(id & 0xFF);
      frame[3] = static_cast<std::uint8_t>(id >> 8);
    }
    const Outbox out = firmware.process(frame);
    // Frames that ask for re-enumeration, or that leave the firmware waiting for bulk-out data,
    // have no answer to check.
    if (out.reenumerate || firmware.pendingBulkOut) continue;
    ASSERT_FALSE(out.frames.empty());
    // Whatever the payload did, the answer must carry the frame's own transaction id and command
    // id.
    EXPECT_EQ(velmo::frameTransactionId(out.frames[0]), velmo::frameTransactionId(frame));
    EXPECT_EQ(velmo::frameCommandId(out.frames[0]), velmo::frameCommandId(frame));
  }
}

TEST_F(FirmwareTest, UsbStringsCarryTheirLength) {
  // Asks for string index 2; the answer holds a length byte at offset 6 and the characters from
  // offset 7 to the end.
  const Bytes frame = answer(cmd::GET_USB_STRING, {2});
  const std::string product(frame.begin() + 7, frame.end());
  // The length byte counts one more than the characters that follow it.
  EXPECT_EQ(frame[6], product.size() + 1);
  EXPECT_EQ(product, "Trevet virtual adapter");
  // Index 6 is not one the firmware serves, so it is refused as an invalid parameter.
  EXPECT_EQ(status(answer(cmd::GET_USB_STRING, {6})), static_cast<std::uint16_t>(StatusCode::FW_INVALID_PARAMETER));
}

TEST_F(FirmwareTest, BulkCapabilityReport) {
  // The report has an 11-byte head followed by one 7-byte entry per bulk-capable family, so three
  // families make 32 bytes.
  const Bytes frame = answer(cmd::GET_BULK_CAPABILITIES);
  ASSERT_EQ(frame.size(), 11u + 3 * 7);
  EXPECT_EQ(frame[7], 1);   // enabled
  EXPECT_EQ(frame[10], 3);  // three families
  struct Entry {
    std::uint8_t group;
    std::uint16_t maxPayload;
    std::uint32_t mask;
  };
  // Each entry is a group number, a 16-bit maximum payload and a 32-bit mask, in that order on the
  // wire.
  const Entry expected[] = {{2, 32768, 0x198}, {3, 32768, 0x1B8}, {6, 32767, 0x800}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Entry i starts at 11 + 7i: group at +0, maximum payload at +1, mask at +3; for i = 1 these
    // are offsets 18, 19 and 21.
    EXPECT_EQ(frame[11 + 7 * i], expected[i].group);
    EXPECT_EQ(velmo::wire::getU16(frame, 12 + 7 * i), expected[i].maxPayload);
    EXPECT_EQ(velmo::wire::getU32(frame, 14 + 7 * i), expected[i].mask);
  }
}

// The i2cTransfer header without data and with the stop flag fixed at 0; bulk commands carry their
// data over the bulk pipe instead.
Bytes i2cHeader(std::uint8_t bus, std::uint16_t length, std::uint8_t address, Bytes sub) {
  Bytes header{bus};
  velmo::wire::putU16(header, length);
  header.push_back(address);
  header.push_back(static_cast<std::uint8_t>(sub.size()));
  std::uint32_t folded = 0;
  // Packs the subaddress bytes most significant first: {0x00, 0x40} folds to 0x00000040, which
  // putU32 then lays out in wire order.
  for (const auto b : sub) folded = (folded << 8) | b;
  velmo::wire::putU32(header, folded);
  header.push_back(0);
  return header;
}

TEST_F(FirmwareTest, I2cBulkWriteWaitsForItsDataThenBulkReadReturnsIt) {
  // Bus 0 is brought up first; both bulk commands below address it.
  answer(cmd::I2C_CONTROLLER_INIT, {0, 0x80, 0x1A, 0x06, 0x00, 5});
  Bytes data(32768);
  // Multiplying by 7 and keeping the low byte gives a pattern in which a shifted or dropped byte
  // shows up; for example i = 37 gives 259, stored as 0x03.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // A 32 KiB bulk write into the 32 KiB EEPROM: one page at a time would be
  // the real part's limit, the bulk pipe just carries the bytes.
  Outbox out = firmware.process(request(7, cmd::I2C_WRITE_BULK, i2cHeader(0, 64, 0x50, {0x00, 0x40})));
  // The header declares 64 data bytes at subaddress 0x0040, so the firmware answers nothing yet
  // and waits for them on the bulk-out pipe.
  EXPECT_TRUE(out.frames.empty());
  // 30 of the 64 bytes: still short, so still no answer.
  out = firmware.bulkOut(Bytes(data.begin(), data.begin() + 30));
  EXPECT_TRUE(out.frames.empty());
  // Bytes 30 to 63 complete the 64, and only now does the answer come.
  out = firmware.bulkOut(Bytes(data.begin() + 30, data.begin() + 64));
  ASSERT_EQ(out.frames.size(), 1u);
  // The answer carries id 7 of the bulk command itself, not anything from the bulk-out transfers.
  EXPECT_EQ(velmo::frameTransactionId(out.frames[0]), 7);
  EXPECT_EQ(status(out.frames[0]), 0);

  // Reads the same 64 bytes back from the same subaddress; the data travels over bulk-in while the
  // frame carries only its count.
  const Bytes frame = answer(cmd::I2C_READ_BULK, i2cHeader(0, 64, 0x50, {0x00, 0x40}));
  ASSERT_GE(frame.size(), 9u);
  // The I2C bulk read's byte count sits at offset 7 of its answer.
  EXPECT_EQ(velmo::wire::getU16(frame, 7), 64);
  EXPECT_EQ(last.bulkIn, Bytes(data.begin(), data.begin() + 64));
}

TEST_F(FirmwareTest, SpiReadBulkReturnsWhatFollowsTheCommandBytes) {
  // The payload uses the layout spiSettings builds: bit order, mode, two zero bytes, polarity,
  // then a 32-bit clock.
  answer(cmd::SPI_CONTROLLER_INIT, {0, 0, 0, 0, 0, 0x40, 0x42, 0x0F, 0x00});
  Bytes payload;
  // The spiTransfer layout: the count of bytes sent (1) and then the count read back (3), followed
  // by the data.
  velmo::wire::putU16(payload, 1);
  velmo::wire::putU16(payload, 3);
  payload.push_back(0x9F);
  // Unlike SPI_TRANSFER, where a length of 4 returns the byte clocked in during 0x9F as well, here
  // the 3 bytes read are only those that follow the sent byte.
  const Bytes frame = answer(cmd::SPI_READ_BULK, payload);
  // The SPI bulk answer carries its count at offset 6, one byte earlier than the I2C bulk read's.
  EXPECT_EQ(velmo::wire::getU16(frame, 6), 3);
  EXPECT_EQ(last.bulkIn, (Bytes{0xEF, 0x40, 0x18}));
}

TEST_F(FirmwareTest, I3cBulkReadBeyondMrlIsIncomplete) {
  // Controller init and then the bus init, which gives the targets their dynamic addresses.
  answer(cmd::I3C_CONTROLLER_INIT, {18, 1, 1, 0});
  answer(cmd::I3C_INIT_BUS, {0});
  const std::uint8_t address = 0x08;  // the lowest PID took the first free address
  // The I3cTransferTest::transfer layout: address, read flag 1, a zero byte, one subaddress byte
  // 0x00 padded to four, then the 16-bit read length.
  Bytes header{address, 1, 0, 1, 0x00, 0, 0, 0};
  velmo::wire::putU16(header, 300);
  const Bytes frame = answer(cmd::I3C_TRANSFER_BULK, header);
  // 300 bytes are asked for but only 256 come back, so the status reports an incomplete read while
  // the bytes that were read are still delivered.
  EXPECT_EQ(status(frame), static_cast<std::uint16_t>(StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ));
  // The count actually read sits at offset 8 and agrees with the size of bulkIn.
  EXPECT_EQ(velmo::wire::getU16(frame, 8), 256);
  EXPECT_EQ(last.bulkIn.size(), 256u);
}

TEST_F(FirmwareTest, I2cTargetMemoryOverBulkAndExternalAccess) {
  // bus B, address 0x42, 7-bit, 8-bit layout, model MEMORY
  const Bytes init = answer(cmd::I2C_TARGET_INIT, {1, 0x42, 0x00, 0, 0, 0, 0});
  // The init answer carries the 32-bit memory size at offset 7: 256 bytes.
  ASSERT_EQ(init.size(), 11u);
  EXPECT_EQ(velmo::wire::getU32(init, 7), 256u);
  // Offset 0x0010 and length 3; like the bulk write, nothing is answered until the three data
  // bytes arrive over bulk-out.
  Outbox out = firmware.process(request(9, cmd::I2C_TARGET_WRITE_MEMORY, {0x10, 0x00, 0x03, 0x00}));
  EXPECT_TRUE(out.frames.empty());
  out = firmware.bulkOut(Bytes{0xA1, 0xA2, 0xA3});
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(status(out.frames[0]), 0);

  Bytes read;
  // Interface 2 is the I2C target started above; this simulates an outside controller reading 3
  // bytes from offset 0x10, copied into `read`.
  const auto event = firmware.targetAccess(2, false, 0x10, {}, 3, &read);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(read, (Bytes{0xA1, 0xA2, 0xA3}));
  // Each outside access also yields a notification frame for the host, returned in the event's
  // outbox.
  const Bytes& note = event.out.frames.at(0);
  // Transaction id 0: the notification answers no host request.
  EXPECT_EQ(velmo::frameTransactionId(note), 0);
  EXPECT_EQ(velmo::frameCommandId(note), 0x0A81);
  // Twelve bytes: the header, then a read flag at 6, the target address at 7, the 16-bit offset at
  // 8 and the 16-bit length at 10; no data bytes.
  EXPECT_EQ(note.size(), 12u);
  EXPECT_EQ(note[6], 1);     // read by the external controller
  EXPECT_EQ(note[7], 0x42);  // target address
  EXPECT_EQ(velmo::wire::getU16(note, 8), 0x10);
  EXPECT_EQ(velmo::wire::getU16(note, 10), 3);

  // An outside write of one byte at offset 0x20; no read buffer is needed for a write.
  ASSERT_TRUE(firmware.targetAccess(2, true, 0x20, Bytes{0x55}, 0, nullptr).ok());
  // The host then reads that byte back through the command channel; it arrives over bulk-in.
  const Bytes memory = answer(cmd::I2C_TARGET_READ_MEMORY, {0x20, 0x00, 0x01, 0x00});
  EXPECT_EQ(velmo::wire::getU16(memory, 8), 1);
  EXPECT_EQ(last.bulkIn, Bytes{0x55});
  // Offset 0xFF with length 2 would reach byte 0x100, one past the 256-byte memory.
  EXPECT_EQ(status(answer(cmd::I2C_TARGET_READ_MEMORY, {0xFF, 0x00, 0x02, 0x00})),
            static_cast<std::uint16_t>(StatusCode::FW_I2C_TARGET_SURPASSED_MEMORY_SIZE));
  // The bus now serves as target, so it cannot be a controller's too.
  answer(cmd::I2C_CONTROLLER_INIT, {0, 0x80, 0x1A, 0x06, 0x00, 5});
  // Bus 0 was just set up as a controller, so making it a target as well is refused; the target on
  // bus 1 is untouched.
  EXPECT_EQ(status(answer(cmd::I2C_TARGET_INIT, {0, 0x42, 0x00, 0, 0, 0, 0})),
            static_cast<std::uint16_t>(StatusCode::FW_I2C_ROLE_CONFLICT));
}

TEST_F(FirmwareTest, SpiTargetFlashConfigNeedsTheFlashModel) {
  // Set up with the MEMORY model; its 32-bit memory size sits at offset 6 of the answer.
  const Bytes init = answer(cmd::SPI_TARGET_INIT, {0, 0, 0, 0, 0, 0});  // model MEMORY
  EXPECT_EQ(velmo::wire::getU32(init, 6), 65536u);
  Bytes config{3, 0x00, 0x01, 0, 0, 0, 0, 3, 0xEF, 0x40, 0x18, 0, 0, 0, 0, 0, 0};
  // A flash configuration is refused while the target runs the MEMORY model.
  EXPECT_EQ(status(answer(cmd::SPI_TARGET_SET_FLASH_CONFIG, config)),
            static_cast<std::uint16_t>(StatusCode::FW_SPI_TARGET_WRONG_MODEL));
  // This payload differs from the init payload only in its fifth byte; after it the same
  // configuration is accepted, so that byte selects the model the configuration needs.
  answer(cmd::SPI_TARGET_SET_PARAMETERS, {0, 0, 0, 0, 1, 0});
  EXPECT_EQ(status(answer(cmd::SPI_TARGET_SET_FLASH_CONFIG, config)), 0);
}

TEST_F(FirmwareTest, I3cTargetMemoryOverTheCommandChannel) {
  Bytes init{0, 0x01, 0, 0, 0, 0, 0x35, 0x02, 0x06, 0xC5, 0x30};
  // Two 16-bit fields, both 1024; the writes below show the memory ends at offset 1024.
  velmo::wire::putU16(init, 1024);
  velmo::wire::putU16(init, 1024);
  EXPECT_EQ(status(answer(cmd::I3C_TARGET_INIT, init)), 0);
  // Offset 0x03FE plus 2 bytes ends exactly at 0x400 = 1024, so it fits.
  EXPECT_EQ(status(answer(cmd::I3C_TARGET_WRITE_MEMORY, {0xFE, 0x03, 0x02, 0x00, 0x11, 0x22})), 0);
  const Bytes read = answer(cmd::I3C_TARGET_READ_MEMORY, {0xFE, 0x03, 0x02, 0x00});
  // The I3C target returns its data inline: id bytes 0x34 0x12, command bytes, two zero bytes, the
  // 16-bit length 2, then the data, with nothing sent over bulk-in.
  EXPECT_EQ(read, (Bytes{0x34, 0x12, 0x04, 0x1A, 0, 0, 0x02, 0x00, 0x11, 0x22}));
  // Offset 0x03FF plus 2 would end at 1025, one byte past the memory.
  EXPECT_EQ(status(answer(cmd::I3C_TARGET_WRITE_MEMORY, {0xFF, 0x03, 0x02, 0x00, 0x11, 0x22})),
            static_cast<std::uint16_t>(StatusCode::FW_SURPASSED_MEMORY_SIZE));
  // Interface 6 is the I3C target here; an outside write of two bytes at offset 0x0100.
  const auto event = firmware.targetAccess(6, true, 0x0100, Bytes{0xAB, 0xCD}, 0, nullptr);
  ASSERT_TRUE(event.ok());
  // Unlike the I2C note, this notification carries the written data itself after the 16-bit offset
  // and length.
  EXPECT_EQ(event.out.frames.at(0), (Bytes{0, 0, 0x81, 0x1A, 0, 0, 0, 0x30, 0x00, 0x01, 0x02, 0x00, 0xAB, 0xCD}));
}

// `error` is only a prefix: each case names the leading part of the message it cares about.
struct SceneErrorCase {
  std::string text;
  std::string error;
};

class SceneErrors : public ::testing::TestWithParam<SceneErrorCase> {};

// Scenes are parsed alone, with no running firmware, so only the text decides the error.
TEST_P(SceneErrors, NameTheLineAndTheKey) {
  SceneSpec scene;
  std::string error;
  EXPECT_FALSE(parseScene(GetParam().text, scene, error));
  // rfind with position 0 can only match at the start, which makes this a starts-with check on the
  // message.
  EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
}

// No name generator, so the cases are named by their index.
INSTANTIATE_TEST_SUITE_P(
    Cases, SceneErrors,
    ::testing::Values(
        SceneErrorCase{"model 128", "line 1: key 'model'"},
        SceneErrorCase{"\ni2c.eeprom bus=2 address=0x50 size=256 page_size=8", "line 2: key 'bus': 2 is outside 0..1"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 size=256 page_size=7",
                       "line 1: key 'page_size': 7 does not divide the size 256"},
        SceneErrorCase{"i2c.eeprom bus=0 size=256", "line 1: key 'address': missing"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 size=512 address_bytes=1",
                       "line 1: key 'address_bytes': 1 cannot address 512 bytes"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 write_cycle_ms=-1",
                       "line 1: key 'write_cycle_ms': -1 is outside"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 write_cycle_ms=1e9",
                       "line 1: key 'write_cycle_ms': 1e+09 is outside 0..1000 ms"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 write_cycle_ms=nan",
                       "line 1: key 'write_cycle_ms': not a finite"},
        SceneErrorCase{"spi.flash chip_select=0 chip_erase_ms=-40000", "line 1: key 'chip_erase_ms'"},
        SceneErrorCase{"spi.flash chip_select=0 sector_erase_ms=fast", "line 1: key 'sector_erase_ms'"},
        SceneErrorCase{"spi.flash chip_select=0 size=4096 jedec_id=ef40", "line 1: key 'jedec_id': expected exactly 3"},
        SceneErrorCase{"spi.flash chip_select=0 size=4096 colour=red", "line 1: key 'colour': unknown key"},
        // A misspelt key is named as such, before the keys it leaves missing.
        SceneErrorCase{"i2c.eeprom bus=0 adress=0x50", "line 1: key 'adress': unknown key"},
        SceneErrorCase{"i3c.target pid=zz", "line 1: key 'pid'"},
        SceneErrorCase{"i2c.lm75 bus=0 address=0x48 temperature=-56", "line 1: key 'temperature': -56 is outside"},
        SceneErrorCase{"toaster on=1", "line 1: key 'toaster': unknown item"},
        SceneErrorCase{"i2c.toaster bus=0 address=0x40", "line 1: key 'i2c.toaster': unknown item"},
        SceneErrorCase{"uart loopback", "line 1: key 'loopback'"},
        SceneErrorCase{"uart loopback=2", "line 1: key 'loopback'"},
        SceneErrorCase{"timing time_scale=-0.5", "line 1: key 'time_scale': -0.5 is outside 0..100"},
        SceneErrorCase{"timing usb_timing=super-speed", "line 1: key 'usb_timing': expected one of none"},
        SceneErrorCase{"timing tempo=3", "line 1: key 'tempo': unknown key"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 size=256 contents_offset=256",
                       "line 1: key 'contents_offset': 256 is outside 0..255"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 size=8 contents=000102030405060708",
                       "line 1: key 'contents': 9 bytes from contents_offset 0 reach past"},
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 size=256\n"
                       "i2c.lm75 bus=0 address=0x50",
                       "line 2: key 'address': 0x50 is already used on bus 0 (line 1)"},
        SceneErrorCase{"spi.flash chip_select=0 size=5000", "line 1: key 'size': 5000 is not a power of two"},
        SceneErrorCase{"spi.flash chip_select=0 size=33554432", "line 1: key 'size': 33554432 is outside"},
        SceneErrorCase{"spi.flash chip_select=0 size=4096 contents_offset=4096", "line 1: key 'contents_offset'"},
        SceneErrorCase{"spi.flash chip_select=0 size=4096 contents_offset=1099511627776",
                       "line 1: key 'contents_offset': 1099511627776 is outside 0..4095"},
        SceneErrorCase{"spi.flash chip_select=1 size=4096\nspi.flash chip_select=1 size=4096",
                       "line 2: key 'chip_select': chip select 1 already carries a NOR flash (line 1)"},
        SceneErrorCase{"strings serial=", "line 1: key 'serial': empty"},
        SceneErrorCase{"strings product=410a42", "line 1: key 'product': not printable ASCII"},
        SceneErrorCase{"i3c.target pid=0ffe10000001 static_address=0x7e",
                       "line 1: key 'static_address': 0x7E cannot be a static address: it is the broadcast"},
        SceneErrorCase{"i3c.target pid=0ffe10000001 static_address=0x3e", "line 1: key 'static_address': 0x3E"},
        SceneErrorCase{"i3c.target pid=0ffe10000001 static_address=0x05", "line 1: key 'static_address': 0x05"},
        SceneErrorCase{"i3c.target pid=0ffe10000001 static_address=0x78", "line 1: key 'static_address'"},
        SceneErrorCase{"i3c.target pid=0ffe10000001 memory=" + std::string(514, '0'),
                       "line 1: key 'memory': holds 257 bytes, more than 256"},
        SceneErrorCase{"i3c.target pid=0ffe10000001 static_address=0x30\n"
                       "i3c.target pid=0ffe10000002 static_address=0x30",
                       "line 2: key 'static_address': 0x30 is already the static address of the target "
                       "0ffe10000001 (line 1)"},
        SceneErrorCase{"i3c.target pid=0ffe10000001\ni3c.target pid=0ffe10000001", "line 2: key 'pid'"}));

// The scale and USB timing a scene text should produce.
struct SceneTimingCase {
  std::string text;
  double timeScale;
  UsbTiming usbTiming;
};

class SceneTiming : public ::testing::TestWithParam<SceneTimingCase> {};

// Settings a text leaves out keep their defaults: scale 1.0 and no USB timing.
TEST_P(SceneTiming, TakesTheScaleAndTheUsbSpeed) {
  SceneSpec scene;
  std::string error;
  ASSERT_TRUE(parseScene(GetParam().text, scene, error)) << error;
  EXPECT_EQ(scene.timeScale, GetParam().timeScale);
  EXPECT_EQ(scene.usbTiming, GetParam().usbTiming);
}

// Typical timings unless a scene says otherwise.
INSTANTIATE_TEST_SUITE_P(Cases, SceneTiming,
                         ::testing::Values(SceneTimingCase{"model 64", 1.0, UsbTiming::None},
                                           SceneTimingCase{"timing time_scale=0.01", 0.01, UsbTiming::None},
                                           SceneTimingCase{"timing time_scale=0 usb_timing=full-speed", 0,
                                                           UsbTiming::FullSpeed},
                                           SceneTimingCase{"timing usb_timing=high-speed", 1.0, UsbTiming::HighSpeed}));

// The parts must come in this order; the indexes used below and the 5 ms and 45 ms clock steps of
// the bus tests depend on it.
TEST(DefaultScene, HoldsThePartsOfTheReadmeWithTypicalTimings) {
  const SceneSpec scene = defaultScene();
  std::vector<std::string> parts;
  for (const PartSpec& part : scene.parts) {
    // busName plus the model kind gives the same "bus.kind" spelling a scene line uses.
    parts.push_back(std::string(busName(part.model->bus)) + "." + std::string(part.model->kind));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"i2c.eeprom", "i2c.lm75", "i2c.eeprom", "spi.flash", "i3c.target",
                                             "i3c.target"}));
  EXPECT_EQ(scene.timeScale, 1.0);
  EXPECT_EQ(scene.usbTiming, UsbTiming::None);
  // A 5 ms EEPROM write cycle and a 45 ms sector erase: exactly what the bus tests wait before the
  // parts answer again.
  EXPECT_EQ(scene.parts.at(0).params.real("write_cycle_ms"), 5.0);
  EXPECT_EQ(scene.parts.at(3).params.real("sector_erase_ms"), 45.0);
}

// Adding devices to a running adapter: a place already taken refuses the
// whole call, and what was there stays as it was.
class AttachRefusals : public FirmwareTest, public ::testing::WithParamInterface<SceneErrorCase> {};

// Runs on lightScene's firmware, whose parts are the defaults, so every case collides with
// something already running.
TEST_P(AttachRefusals, LeaveTheRunningDevicesAlone) {
  // Pointers are kept, not contents, so the check below shows the very same objects survive, not
  // equal replacements.
  const I2cTarget* eeprom = firmware.i2c[0].targets.at(0x50).device.get();
  const SpiDevice* flash = firmware.spiDevices.at(0).device.get();
  // A lambda so the same four counts can be taken again after the attach.
  const auto counts = [&] {
    return std::vector<std::size_t>{firmware.i2c[0].targets.size(), firmware.i2c[1].targets.size(),
                                    firmware.spiDevices.size(), firmware.i3cBus.size()};
  };
  const auto before = counts();
  std::string error;
  // attach parses the whole text before adding anything; a refusal anywhere leaves every bus
  // unchanged.
  EXPECT_FALSE(firmware.attach(GetParam().text, error));
  EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(firmware.i2c[0].targets.at(0x50).device.get(), eeprom);
  EXPECT_EQ(firmware.spiDevices.at(0).device.get(), flash);
  // The first I3C target still ends its PID with 0x01, so the targets were neither replaced nor
  // reordered.
  EXPECT_EQ(firmware.i3cBus.at(0).pid[5], 0x01);
}

// The last cases are scene-wide settings, which a running adapter refuses to take through attach.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachRefusals,
    ::testing::Values(
        SceneErrorCase{"i2c.eeprom bus=0 address=0x50 size=256",
                       "line 1: key 'address': 0x50 is already used on bus 0 by a 24xx EEPROM"},
        SceneErrorCase{"i2c.lm75 bus=0 address=0x48", "line 1: key 'address': 0x48"},
        // The first line alone would fit: it is not added either.
        SceneErrorCase{"i2c.eeprom bus=1 address=0x57 size=256\n"
                       "i2c.lm75 bus=1 address=0x50",
                       "line 2: key 'address'"},
        SceneErrorCase{"spi.flash chip_select=0 size=4096",
                       "line 1: key 'chip_select': chip select 0 already carries a NOR flash (detach it first)"},
        SceneErrorCase{"i3c.target pid=0ffe10000002", "line 1: key 'pid'"},
        SceneErrorCase{"i3c.target pid=0ffe10000009 static_address=0x30",
                       "line 1: key 'static_address': 0x30 is already the static address of the target 0ffe10000001"},
        SceneErrorCase{"model 64", "line 1: key 'model'"}, SceneErrorCase{"strings serial=41", "line 1: key 'strings'"},
        SceneErrorCase{"timing time_scale=0", "line 1: key 'timing'"},
        SceneErrorCase{"bulk enabled=0", "line 1: key 'bulk'"}));

// One call adds three parts on three different buses, each at a place the default scene leaves
// free.
TEST_F(FirmwareTest, AttachToAFreePlaceAddsTheDevice) {
  std::string error;
  EXPECT_TRUE(firmware.attach(
      "i2c.lm75 bus=1 address=0x48\ni3c.target pid=0ffe10000009 static_address=0x31\nspi.flash chip_select=2 "
      "size=4096",
      error))
      << error;
  // The lm75 went to bus 1, the flash to chip select 2, and the I3C bus grew from two targets to
  // three.
  EXPECT_TRUE(firmware.i2c[1].targets.contains(0x48));
  EXPECT_TRUE(firmware.spiDevices.contains(2));
  EXPECT_EQ(firmware.i3cBus.size(), 3u);
}

// I3C private transfers (command 25/8) with the bytes on the wire split
// differently between subaddress and data.
struct SdrSplit {
  // Bytes sent as subaddress; the fixture copies at most four of them onto the wire.
  Bytes subaddress;
  // Bytes sent after the subaddress.
  Bytes data;
};

class I3cTransferTest : public FirmwareTest {
 protected:
  // Each test starts with the bus up and dynamic addresses given out.
  void SetUp() override {
    answer(cmd::I3C_CONTROLLER_INIT, {18, 1, 1, 0});
    answer(cmd::I3C_INIT_BUS, {0});
  }
  // The lowest PID took the first free address.
  static constexpr std::uint8_t kAddress = 0x08;

  // Payload: address, read flag, a zero byte, the subaddress count, four subaddress bytes padded
  // with zeros, the 16-bit length (the read length for reads, the data size for writes), then the
  // data.
  Bytes transfer(bool read, const Bytes& subaddress, const Bytes& data, std::uint16_t readLength = 0) {
    Bytes payload{kAddress, static_cast<std::uint8_t>(read ? 1 : 0), 0, static_cast<std::uint8_t>(subaddress.size())};
    for (std::size_t i = 0; i < 4; ++i) payload.push_back(i < subaddress.size() ? subaddress[i] : 0);
    velmo::wire::putU16(payload, read ? readLength : static_cast<std::uint16_t>(data.size()));
    payload.insert(payload.end(), data.begin(), data.end());
    return answer(cmd::I3C_TRANSFER, payload);
  }
  Bytes readBack(const Bytes& subaddress, std::uint16_t length) {
    const Bytes frame = transfer(true, subaddress, {}, length);
    EXPECT_EQ(status(frame), 0);
    // Read data starts at offset 10; a shorter frame gives no data at all.
    return frame.size() >= 10 ? Bytes(frame.begin() + 10, frame.end()) : Bytes{};
  }
};

class I3cSdrSplit : public I3cTransferTest, public ::testing::WithParamInterface<SdrSplit> {};

// Every case puts 0x10, 0xAA, 0xBB on the wire; the first byte sets the pointer, the rest are
// stored from there.
TEST_P(I3cSdrSplit, TheTargetSeesOnlyTheBytesOnTheWire) {
  // The write must succeed however the bytes are split.
  EXPECT_EQ(status(transfer(false, GetParam().subaddress, GetParam().data)), 0);
  // 0xAA and 0xBB land at 0x10 and 0x11.
  EXPECT_EQ(readBack({0x10}, 2), (Bytes{0xAA, 0xBB}));
  // The bytes on either side stay zero, so exactly two bytes were written.
  EXPECT_EQ(i3cMemory(firmware, 0).at(0x0F), 0x00);
  EXPECT_EQ(i3cMemory(firmware, 0).at(0x12), 0x00);
  // A read's subaddress is a write before the repeated START: its first byte
  // sets the pointer, further bytes are stored.
  EXPECT_EQ(readBack({0x10, 0xCC}, 2), (Bytes{0xBB, 0x00}));
  // The earlier read stored 0xCC at 0x10, replacing 0xAA; this read leaves the pointer at 0x11,
  // which the subaddress-less read that follows returns as 0xBB.
  EXPECT_EQ(readBack({0x10}, 1), Bytes{0xCC});
  // Without a subaddress the read goes on from the pointer.
  EXPECT_EQ(readBack({}, 1), Bytes{0xBB});
}

// From everything as data to everything as subaddress, with both mixed splits between them.
INSTANTIATE_TEST_SUITE_P(Cases, I3cSdrSplit,
                         ::testing::Values(SdrSplit{{}, {0x10, 0xAA, 0xBB}}, SdrSplit{{0x10}, {0xAA, 0xBB}},
                                           SdrSplit{{0x10, 0xAA}, {0xBB}}, SdrSplit{{0x10, 0xAA, 0xBB}, {}}));

// The limit is set directly on the bus entry, with no CCC exchange.
TEST_F(I3cTransferTest, TheMwlCountsTheSubaddressBytes) {
  // Two bytes are allowed per write.
  firmware.i3cBus.at(0).mwl = 2;
  // One subaddress byte plus one data byte is two bytes on the wire: accepted.
  EXPECT_EQ(status(transfer(false, {0x10}, {0xAA})), 0);
  // One plus two is three bytes: over the limit.
  EXPECT_EQ(status(transfer(false, {0x10}, {0xAA, 0xBB})),
            static_cast<std::uint16_t>(StatusCode::FW_I3C_TRANSFER_MWL_REACHED));
  // The same three bytes all sent as subaddress are also over, so the limit counts wire bytes, not
  // the data field.
  EXPECT_EQ(status(transfer(false, {0x10, 0xAA, 0xBB}, {})),
            static_cast<std::uint16_t>(StatusCode::FW_I3C_TRANSFER_MWL_REACHED));
}

// Control calls say why an event cannot happen.
struct ControlCase {
  std::string name;
  // Runs against the fixture's firmware and returns the ControlError to check.
  std::function<ControlError(Firmware&)> call;
  ControlError expected;
};

class ControlErrors : public FirmwareTest, public ::testing::WithParamInterface<ControlCase> {};

// Each call starts from a fresh lightScene firmware, so a case sets up only the state it needs.
TEST_P(ControlErrors, NameTheMissingPrecondition) { EXPECT_EQ(GetParam().call(firmware), GetParam().expected); }

// PIDs of the two default I3C targets: kPid1 is the IBI-capable one that gets 0x08, kPid2 is not
// IBI-capable.
const Bytes kPid1{0x0F, 0xFE, 0x10, 0x00, 0x00, 0x01};
const Bytes kPid2{0x0F, 0xFE, 0x10, 0x00, 0x00, 0x02};

// Brings the I3C bus up: the targets get dynamic addresses (PID 1: 0x08).
void daa(Firmware& fw) {
  // Responses are thrown away: the control calls are what the cases check.
  fw.process(request(1, cmd::I3C_CONTROLLER_INIT, {18, 1, 1, 0}));
  fw.process(request(2, cmd::I3C_INIT_BUS, {0}));
}

// Starts the I2C target on bus 1 at 0x42 with the MEMORY model: 256 bytes, reached as interface 2.
void startI2cTarget(Firmware& fw) { fw.process(request(3, cmd::I2C_TARGET_INIT, {1, 0x42, 0x00, 0, 0, 0, 0})); }

// A one-byte IBI payload; only the error is kept.
ControlError ibi(Firmware& fw, const Bytes& pid) { return fw.ibi(pid, Bytes{0x42}).error; }

// Both the state bytes and the message are thrown away; only the error code matters here.
ControlError state(Firmware& fw, std::string_view place, std::string_view name) {
  Bytes out;
  std::string error;
  return fw.partState(place, name, out, error);
}

// Only the error code is kept; the message is ignored.
ControlError set(Firmware& fw, std::string_view line) {
  std::string error;
  return fw.setPart(line, error);
}

// Opens the UART with a fixed setup; uartReceive refuses until this has been done.
void openUart(Firmware& fw) { fw.process(request(5, cmd::UART_INIT, {10, 0, 0, 1, 0})); }

// `length` bytes of 'x', so the size alone decides the outcome.
ControlError uartReceive(Firmware& fw, std::size_t length) { return fw.uartReceive(Bytes(length, 'x')).error; }

// Always a read by the outside controller into a local buffer; offset and length decide the
// outcome.
ControlError access(Firmware& fw, std::uint8_t interfaceNumber, std::uint16_t address, std::size_t length) {
  Bytes read;
  return fw.targetAccess(interfaceNumber, false, address, {}, length, &read).error;
}

// Named by the name field, so each case shows by name in the test output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlErrors,
    ::testing::Values(
        ControlCase{"IbiBeforeDaa", [](Firmware& fw) { return ibi(fw, kPid1); }, ControlError::NoDynamicAddress},
        ControlCase{"IbiWithoutCapability",
                    [](Firmware& fw) {
                      // After DAA kPid2 has an address but is not IBI-capable, so the refusal
                      // comes from the capability check.
                      daa(fw);
                      return ibi(fw, kPid2);
                    },
                    ControlError::NotIbiCapable},
        ControlCase{"IbiDisabled",
                    [](Firmware& fw) {
                      daa(fw);
                      // DISEC direct to 0x08: IBIs off.
                      fw.process(request(4, cmd::I3C_CCC_TRANSFER, {0x08, 0, 1, 0x81, 0, 0x01}));
                      // kPid1 has an address and the capability; only the DISEC sent just before
                      // stands in the way.
                      return ibi(fw, kPid1);
                    },
                    ControlError::IbiDisabled},
        ControlCase{"IbiOfAnUnknownPid",
                    [](Firmware& fw) {
                      // No DAA has run, yet the unknown PID gives NotFound rather than
                      // NoDynamicAddress: the PID is looked up before the address is checked.
                      return ibi(fw, Bytes{1, 2, 3, 4, 5, 6});
                    },
                    ControlError::NotFound},
        ControlCase{"Ibi",
                    [](Firmware& fw) {
                      // Address, capability and enabled IBIs together: the IBI goes out.
                      daa(fw);
                      return ibi(fw, kPid1);
                    },
                    ControlError::None},
        ControlCase{"HotJoinOfAPresentPid", [](Firmware& fw) { return fw.hotJoin(kPid2, 0, 0).error; },
                    ControlError::AlreadyPresent},
        ControlCase{"AccessToATargetNotStarted", [](Firmware& fw) { return access(fw, 2, 0, 1); },
                    ControlError::TargetNotRunning},
        ControlCase{"AccessOfAnInterfaceWithoutTarget", [](Firmware& fw) { return access(fw, 4, 0, 1); },
                    ControlError::BadArgument},
        ControlCase{"AccessPastTheMemory",
                    [](Firmware& fw) {
                      // Offset 0xFF plus 2 reaches 0x101, past the 256-byte memory.
                      startI2cTarget(fw);
                      return access(fw, 2, 0xFF, 2);
                    },
                    ControlError::OutOfRange},
        ControlCase{"HugeReadRefusedBeforeCopying",
                    [](Firmware& fw) {
                      // 256 MiB asked for, refused by the range check before any buffer of that
                      // size is made.
                      startI2cTarget(fw);
                      return access(fw, 2, 0, std::size_t{256} << 20);
                    },
                    ControlError::OutOfRange},
        ControlCase{"AccessToTheLastByte",
                    [](Firmware& fw) {
                      // Offset 0xFF plus 1 ends exactly at 256, the last byte, so it is allowed.
                      startI2cTarget(fw);
                      return access(fw, 2, 0xFF, 1);
                    },
                    ControlError::None},
        ControlCase{"DriveAPinBeyondTheSix", [](Firmware& fw) { return fw.driveGpio(6, 1).error; },
                    ControlError::BadArgument},
        ControlCase{"DriveALevelOtherThanZeroOrOne", [](Firmware& fw) { return fw.driveGpio(0, 2).error; },
                    ControlError::BadArgument},
        ControlCase{"UartReceiveBeforeTheHostOpensIt", [](Firmware& fw) { return uartReceive(fw, 1); },
                    ControlError::PortNotOpen},
        ControlCase{"UartReceiveAfterTheHostClosedIt",
                    [](Firmware& fw) {
                      // Opened and then closed: a closed port is refused just like one never
                      // opened.
                      openUart(fw);
                      fw.process(request(6, cmd::UART_DEINIT));
                      return uartReceive(fw, 1);
                    },
                    ControlError::PortNotOpen},
        ControlCase{"UartReceiveOfNothing",
                    [](Firmware& fw) {
                      // Zero bytes is refused rather than sending an empty notification.
                      openUart(fw);
                      return uartReceive(fw, 0);
                    },
                    ControlError::BadArgument},
        ControlCase{"UartReceiveBeyondOneNotification",
                    [](Firmware& fw) {
                      // One byte over what a single notification can carry is refused, while
                      // exactly kMaxUartReceive is accepted.
                      openUart(fw);
                      return uartReceive(fw, kMaxUartReceive + 1);
                    },
                    ControlError::BadArgument},
        ControlCase{"UartReceiveOfOneNotificationsWorth",
                    [](Firmware& fw) {
                      openUart(fw);
                      return uartReceive(fw, kMaxUartReceive);
                    },
                    ControlError::None},
        ControlCase{"DetachFromBusTwo", [](Firmware& fw) { return fw.detachI2c(2, 0x50); }, ControlError::BadArgument},
        ControlCase{"DetachBeyondSevenBits", [](Firmware& fw) { return fw.detachI2c(0, 0x148); },
                    ControlError::BadArgument},
        ControlCase{"DetachWhereNothingIs", [](Firmware& fw) { return fw.detachI2c(0, 0x33); }, ControlError::NotFound},
        ControlCase{"Detach", [](Firmware& fw) { return fw.detachI2c(0, 0x48); }, ControlError::None},
        ControlCase{"DetachChipSelectFour", [](Firmware& fw) { return fw.detachSpi(4); }, ControlError::BadArgument},
        ControlCase{"DetachAnEmptyChipSelect", [](Firmware& fw) { return fw.detachSpi(1); }, ControlError::NotFound},
        ControlCase{"DetachTheFlash", [](Firmware& fw) { return fw.detachSpi(0); }, ControlError::None},
        ControlCase{"StateOfANamedPart", [](Firmware& fw) { return state(fw, "i2c bus=0 address=0x50", "memory"); },
                    ControlError::None},
        ControlCase{"StateThePartLacks", [](Firmware& fw) { return state(fw, "i2c bus=0 address=0x48", "memory"); },
                    ControlError::NoSuchState},
        ControlCase{"StateWhereNothingIs", [](Firmware& fw) { return state(fw, "spi chip_select=3", "memory"); },
                    ControlError::NotFound},
        ControlCase{"StateOfAPlaceThatDoesNotParse",
                    [](Firmware& fw) { return state(fw, "i2c bus=7 address=0x50", "memory"); },
                    ControlError::BadArgument},
        ControlCase{"StateOfAnI3cTarget", [](Firmware& fw) { return state(fw, "i3c pid=0ffe10000002", "memory"); },
                    ControlError::None},
        ControlCase{"SetALiveParameter",
                    [](Firmware& fw) { return set(fw, "i2c bus=0 address=0x48 temperature=30.5"); },
                    ControlError::None},
        ControlCase{"SetAParameterThatIsNotLive",
                    [](Firmware& fw) { return set(fw, "i2c bus=0 address=0x50 write_cycle_ms=1"); },
                    ControlError::NoSuchState},
        ControlCase{"SetAParameterOutOfRange",
                    [](Firmware& fw) { return set(fw, "i2c bus=0 address=0x48 temperature=300"); },
                    ControlError::NoSuchState},
        ControlCase{"SetAnUnknownParameter", [](Firmware& fw) { return set(fw, "i2c bus=0 address=0x48 colour=1"); },
                    ControlError::NoSuchState},
        ControlCase{"SetOnANotABus", [](Firmware& fw) { return set(fw, "usb port=1"); }, ControlError::BadArgument}),
    [](const ::testing::TestParamInfo<ControlCase>& test) { return test.param.name; });

// Bytes from outside and bytes looped back from a send must reach the host as identical
// notifications.
TEST_F(FirmwareTest, UartReceivedBytesAreNotifiedAsTheLoopbacksAre) {
  openUart(firmware);
  const auto event = firmware.uartReceive(Bytes{'o', 'k', '>'});
  ASSERT_TRUE(event.ok());
  ASSERT_EQ(event.out.frames.size(), 1u);
  const Bytes fromOutside = event.out.frames[0];
  // Id 0, the notification command bytes, two zero bytes, the 16-bit length 3, then the data.
  EXPECT_EQ(fromOutside, (Bytes{0, 0, 0x81, 0x10, 0, 0, 3, 0, 'o', 'k', '>'}));
  // Sending the same three bytes gives the command's own answer first and then the looped-back
  // notification.
  const Outbox echoed = firmware.process(request(7, cmd::UART_SEND_MESSAGE, {3, 0, 'o', 'k', '>'}));
  ASSERT_EQ(echoed.frames.size(), 2u);
  EXPECT_EQ(echoed.frames[1], fromOutside);
}

TEST_F(FirmwareTest, TargetMemorySizeIsZeroUntilTheHostStartsTheTarget) {
  // Interface 2 reports zero until the host starts its I2C target.
  EXPECT_EQ(firmware.targetMemorySize(2), 0u);
  startI2cTarget(firmware);
  // 256 after starting, matching the size in the init answer; interface 4 has no target and stays
  // at zero.
  EXPECT_EQ(firmware.targetMemorySize(2), 256u);
  EXPECT_EQ(firmware.targetMemorySize(4), 0u);
}

}  // namespace
}  // namespace vadapter
