// The buses of the virtual adapter as the parts see them: I2C messages that
// end in a STOP or a repeated START and addresses a busy part does not
// acknowledge, SPI settings a part answers in or not, the bus time of every
// transfer, and the control calls that read and change a part.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/status_code.h"
#include "sim/adapter/firmware.h"
#include "tests/cpp/sim/manual_clock.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using velmo::StatusCode;
namespace cmd = velmo::cmd;

Bytes request(velmo::Command command, const Bytes& payload = {}) {
  Bytes frame;
  frame.reserve(4 + payload.size());
  velmo::wire::putU16(frame, 0x0101);
  frame.push_back(command.code);
  frame.push_back(command.group);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes i2cTransfer(std::uint8_t bus, std::uint8_t address, const Bytes& sub, std::uint16_t length, bool nonStop,
                  const Bytes& data = {}) {
  Bytes payload{bus};
  velmo::wire::putU16(payload, length);
  payload.push_back(address);
  payload.push_back(static_cast<std::uint8_t>(sub.size()));
  std::uint32_t folded = 0;
  for (const auto b : sub) folded = (folded << 8) | b;
  velmo::wire::putU32(payload, folded);
  payload.push_back(nonStop ? 1 : 0);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

Bytes spiSettings(std::uint8_t bitOrder, std::uint8_t mode, std::uint8_t polarity, std::uint32_t hz) {
  Bytes payload{bitOrder, mode, 0, 0, polarity};
  velmo::wire::putU32(payload, hz);
  return payload;
}

Bytes spiTransfer(const Bytes& data, std::uint16_t length) {
  Bytes payload;
  velmo::wire::putU16(payload, static_cast<std::uint16_t>(data.size()));
  velmo::wire::putU16(payload, length);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

// The default scene at typical timings, on a clock the test moves.
class BusTest : public ::testing::Test {
 public:
  BusTest() : firmware(smallFlash(defaultScene()), time.clock) {}

  static SceneSpec smallFlash(SceneSpec scene) {
    for (PartSpec& part : scene.parts) {
      if (part.model->kind == "flash") part.params.set("size", std::int64_t{1 << 16});
    }
    return scene;
  }

  Bytes answer(velmo::Command command, const Bytes& payload = {}) {
    last = firmware.process(request(command, payload));
    EXPECT_FALSE(last.frames.empty());
    return last.frames.empty() ? Bytes{} : last.frames[0];
  }
  std::uint16_t status(velmo::Command command, const Bytes& payload = {}) {
    return velmo::frameStatus(answer(command, payload));
  }
  // The data bytes of an I2C read answer.
  Bytes i2cRead(std::uint8_t bus, std::uint8_t address, const Bytes& sub, std::uint16_t length) {
    const Bytes frame = answer(cmd::I2C_READ, i2cTransfer(bus, address, sub, length, false));
    return frame.size() > 9 ? Bytes(frame.begin() + 9, frame.end()) : Bytes{};
  }
  Bytes spi(const Bytes& data, std::uint16_t length) {
    const Bytes frame = answer(cmd::SPI_TRANSFER, spiTransfer(data, length));
    return frame.size() > 8 ? Bytes(frame.begin() + 8, frame.end()) : Bytes{};
  }
  void i2cUp(std::uint8_t bus, std::uint32_t hz = 100'000) {
    Bytes payload{bus};
    velmo::wire::putU32(payload, hz);
    payload.push_back(5);
    ASSERT_EQ(status(cmd::I2C_CONTROLLER_INIT, payload), 0);
  }

  static constexpr std::uint16_t kNack = static_cast<std::uint16_t>(StatusCode::FW_I2C_NACK_ADDRESS);
  ManualTime time;
  Firmware firmware;
  Outbox last;
};

TEST_F(BusTest, AnEepromInItsWriteCycleNacksItsAddressAndIsNotFoundByAScan) {
  i2cUp(0);
  ASSERT_EQ(status(cmd::I2C_WRITE, i2cTransfer(0, 0x50, {0x00, 0x40}, 2, false, {0xAA, 0xBB})), 0);
  EXPECT_EQ(status(cmd::I2C_READ, i2cTransfer(0, 0x50, {0x00, 0x40}, 2, false)), kNack);
  EXPECT_EQ(status(cmd::I2C_WRITE, i2cTransfer(0, 0x50, {}, 0, false)), kNack);  // an ACK poll
  const Bytes scan = answer(cmd::I2C_SCAN_BUS, {0, 0});
  EXPECT_EQ(Bytes(scan.begin() + 9, scan.end()), Bytes{0x48});
  time.clock->advance(std::chrono::milliseconds(5));
  EXPECT_EQ(status(cmd::I2C_WRITE, i2cTransfer(0, 0x50, {}, 0, false)), 0);
  EXPECT_EQ(i2cRead(0, 0x50, {0x00, 0x40}, 2), (Bytes{0xAA, 0xBB}));
}

TEST_F(BusTest, AWriteEndedByARepeatedStartProgramsNothing) {
  i2cUp(1);
  ASSERT_EQ(status(cmd::I2C_WRITE, i2cTransfer(1, 0x50, {0x10}, 2, true, {1, 2})), 0);
  EXPECT_EQ(i2cRead(1, 0x50, {0x10}, 2), (Bytes{0xFF, 0xFF}));  // not busy, not written
}

TEST_F(BusTest, ATwoByteSubaddressOnAOneByteAddressPartOnlyMovesThePointer) {
  i2cUp(1);
  // 0x12 is the address; 0x34 reaches the part as a data byte, then the
  // repeated START of the read: nothing programmed, the pointer moved on.
  EXPECT_EQ(i2cRead(1, 0x50, {0x12, 0x34}, 2), (Bytes{0xFF, 0xFF}));
  time.clock->advance(std::chrono::milliseconds(5));
  Bytes state;
  std::string error;
  ASSERT_EQ(firmware.partState("i2c bus=1 address=0x50", "memory", state, error), ControlError::None) << error;
  EXPECT_EQ(state, Bytes(256, 0xFF));
}

// What the flash answers to its JEDEC id under each bus setting.
struct SpiSettingCase {
  const char* name;
  std::uint8_t bitOrder;  // 0 MSB first
  std::uint8_t mode;
  std::uint8_t polarity;  // 0 active low
  Bytes mosi;
  Bytes miso;
};

class SpiSettings : public BusTest, public ::testing::WithParamInterface<SpiSettingCase> {};

TEST_P(SpiSettings, TheFlashAnswersOnlyInModes0And3MsbFirstWithAnActiveLowSelect) {
  const SpiSettingCase& c = GetParam();
  ASSERT_EQ(status(cmd::SPI_CONTROLLER_INIT, spiSettings(c.bitOrder, c.mode, c.polarity, 1'000'000)), 0);
  EXPECT_EQ(spi(c.mosi, 4), c.miso);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpiSettings,
    ::testing::Values(SpiSettingCase{"Mode0", 0, 0, 0, {0x9F}, {0xFF, 0xEF, 0x40, 0x18}},
                      SpiSettingCase{"Mode3", 0, 3, 0, {0x9F}, {0xFF, 0xEF, 0x40, 0x18}},
                      SpiSettingCase{"Mode1", 0, 1, 0, {0x9F}, {0xFF, 0xFF, 0xFF, 0xFF}},
                      SpiSettingCase{"Mode2", 0, 2, 0, {0x9F}, {0xFF, 0xFF, 0xFF, 0xFF}},
                      SpiSettingCase{"ActiveHighSelect", 0, 0, 1, {0x9F}, {0xFF, 0xFF, 0xFF, 0xFF}},
                      // LSB first: 0x9F reaches the part as 0xF9, an instruction it does not have.
                      SpiSettingCase{"LsbFirst", 1, 0, 0, {0x9F}, {0xFF, 0xFF, 0xFF, 0xFF}},
                      // The same bits on the wire as 0x9F MSB first; the answer comes back reversed.
                      SpiSettingCase{"LsbFirstReversedByHand", 1, 0, 0, {0xF9}, {0xFF, 0xF7, 0x02, 0x18}}),
    [](const ::testing::TestParamInfo<SpiSettingCase>& test) { return test.param.name; });

TEST_F(BusTest, TheFlashIgnoresAllButStatusReadsWhileErasing) {
  ASSERT_EQ(status(cmd::SPI_CONTROLLER_INIT, spiSettings(0, 0, 0, 1'000'000)), 0);
  spi({0x06}, 1);
  spi({0x20, 0x00, 0x00, 0x00}, 4);
  EXPECT_EQ(spi({0x05}, 2), (Bytes{0xFF, 0x03}));
  EXPECT_EQ(spi({0x9F}, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  time.clock->advance(std::chrono::milliseconds(45));
  EXPECT_EQ(spi({0x05}, 2), (Bytes{0xFF, 0x00}));
  EXPECT_EQ(spi({0x9F}, 4), (Bytes{0xFF, 0xEF, 0x40, 0x18}));
}

// The time each transfer takes on its bus: nine bit times per I2C and I3C
// byte, eight per SPI byte, at the configured clock.
struct BusTimeCase {
  const char* name;
  std::function<void(BusTest&)> transfer;
  nanoseconds expected;
};

class BusTime : public BusTest, public ::testing::WithParamInterface<BusTimeCase> {};

TEST_P(BusTime, IsCountedPerByteAtTheClock) {
  GetParam().transfer(*this);
  EXPECT_EQ(last.busTime, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusTime,
    ::testing::Values(
        // Address, two subaddress bytes, four data bytes: 7 bytes at 100 kHz.
        BusTimeCase{"I2cWrite",
                    [](BusTest& fx) {
                      fx.i2cUp(1);
                      fx.answer(cmd::I2C_WRITE, i2cTransfer(1, 0x50, {0x10}, 4, false, {1, 2, 3, 4}));
                    },
                    microseconds(540)},
        // Address, subaddress, address again, eight data bytes at 400 kHz.
        BusTimeCase{"I2cReadAfterASubaddress",
                    [](BusTest& fx) {
                      fx.i2cUp(0, 400'000);
                      fx.answer(cmd::I2C_READ, i2cTransfer(0, 0x50, {0x00, 0x10}, 8, false));
                    },
                    microseconds(270)},
        BusTimeCase{"I2cAddressNobodyAnswers",
                    [](BusTest& fx) {
                      fx.i2cUp(0);
                      fx.answer(cmd::I2C_READ, i2cTransfer(0, 0x33, {}, 8, false));
                    },
                    microseconds(90)},
        BusTimeCase{"SpiTransfer",
                    [](BusTest& fx) {
                      fx.answer(cmd::SPI_CONTROLLER_INIT, spiSettings(0, 0, 0, 2'000'000));
                      fx.answer(cmd::SPI_TRANSFER, spiTransfer({0x9F}, 4));
                    },
                    microseconds(16)},
        // Address, register pointer, two data bytes at 12.5 MHz push-pull.
        BusTimeCase{"I3cPrivateWrite",
                    [](BusTest& fx) {
                      fx.answer(cmd::I3C_CONTROLLER_INIT, {18, 1, 1, 0});
                      fx.answer(cmd::I3C_INIT_BUS, {0});
                      Bytes payload{0x08, 0, 0, 1, 0x10, 0, 0, 0};
                      velmo::wire::putU16(payload, 2);
                      payload.insert(payload.end(), {0xAA, 0xBB});
                      fx.answer(cmd::I3C_TRANSFER, payload);
                    },
                    nanoseconds(2880)},
        BusTimeCase{"StatusOnly", [](BusTest& fx) { fx.answer(cmd::GET_USB_CONFIG); }, nanoseconds(0)}),
    [](const ::testing::TestParamInfo<BusTimeCase>& test) { return test.param.name; });

TEST_F(BusTest, ALiveParameterChangesWhatThePartAnswers) {
  i2cUp(0);
  std::string error;
  ASSERT_EQ(firmware.setPart("i2c bus=0 address=0x48 temperature=-10.5", error), ControlError::None) << error;
  EXPECT_EQ(i2cRead(0, 0x48, {0x00}, 2), (Bytes{0xF5, 0x80}));
  EXPECT_EQ(firmware.setPart("i2c bus=0 address=0x48 temperature=126", error), ControlError::NoSuchState);
  EXPECT_EQ(error, "key 'temperature': 126 is outside -55..125 degrees C");
  EXPECT_EQ(firmware.setPart("i2c bus=0 address=0x50 size=64", error), ControlError::NoSuchState);
  EXPECT_EQ(error, "key 'size': cannot change on a running 24xx EEPROM (only its live parameters can)");
}

TEST_F(BusTest, AHotJoinedTargetIsThePlainTargetModel) {
  firmware.process(request(cmd::I3C_CONTROLLER_INIT, {18, 1, 1, 0}));
  const Bytes pid{0x0F, 0xFE, 0x20, 0, 0, 9};
  ASSERT_TRUE(firmware.hotJoin(pid, 0x06, 0).ok());
  Bytes state;
  std::string error;
  ASSERT_EQ(firmware.partState("i3c pid=0ffe20000009", "memory", state, error), ControlError::None) << error;
  EXPECT_EQ(state.size(), 256u);
}

}  // namespace
}  // namespace vadapter
