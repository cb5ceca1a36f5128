// The 24xx EEPROM model against its datasheet: page writes, sequential reads,
// and the write cycle that only a STOP right after a data byte starts.
#include "sim/adapter/models/eeprom_24xx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/cpp/sim/manual_clock.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

Bytes readEeprom(Eeprom24xx& eeprom, Bytes address, std::size_t length) {
  eeprom.receive(address, false);
  Bytes out(length);
  eeprom.transmit(out, true);
  return out;
}

struct PageWriteCase {
  std::size_t start;
  Bytes data;
  Bytes pageAfter;  // the 8 bytes of page 0 afterwards (0xFF = untouched)
};

class EepromPageWrite : public ::testing::TestWithParam<PageWriteCase> {};

TEST_P(EepromPageWrite, WrapsInsideThePage) {
  const auto& c = GetParam();
  Eeprom24xx eeprom(256, 8, 1);
  Bytes bytes{static_cast<std::uint8_t>(c.start)};
  bytes.insert(bytes.end(), c.data.begin(), c.data.end());
  eeprom.receive(bytes, true);
  EXPECT_EQ(readEeprom(eeprom, {0x00}, 8), c.pageAfter);
  EXPECT_EQ(readEeprom(eeprom, {0x08}, 1), Bytes{0xFF});
}

INSTANTIATE_TEST_SUITE_P(Cases, EepromPageWrite,
                         ::testing::Values(PageWriteCase{0, {1, 2, 3}, {1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                                           PageWriteCase{6, {1, 2, 3, 4}, {3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
                                           PageWriteCase{7, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 5, 6, 7, 8, 9}}));

TEST(Eeprom24xx, TwoByteAddressAndSequentialReadRollOver) {
  Eeprom24xx eeprom(32768, 64, 2);
  eeprom.receive(Bytes{0x7F, 0xFF, 0xAB}, true);
  eeprom.receive(Bytes{0x00, 0x00, 0xCD}, true);
  EXPECT_EQ(readEeprom(eeprom, {0x7F, 0xFF}, 3), (Bytes{0xAB, 0xCD, 0xFF}));
}

TEST(Eeprom24xx, CurrentAddressReadContinuesAfterTheLastByte) {
  Eeprom24xx eeprom(256, 8, 1);
  eeprom.receive(Bytes{0x10, 1, 2, 3, 4}, true);
  eeprom.receive(Bytes{0x10}, false);
  Bytes first(2);
  eeprom.transmit(first, true);
  Bytes next(2);
  eeprom.transmit(next, true);  // no address: continues where the last read ended
  EXPECT_EQ(first, (Bytes{1, 2}));
  EXPECT_EQ(next, (Bytes{3, 4}));
}

TEST(Eeprom24xx, AddressCutShortChangesNothing) {
  Eeprom24xx eeprom(32768, 64, 2);
  eeprom.receive(Bytes{0x00, 0x20, 0x55}, true);
  eeprom.receive(Bytes{0x01}, true);  // half an address
  EXPECT_EQ(eeprom.pointer(), 0x21u);
}

// How a write message ends decides whether the part programs and goes busy.
struct MessageCase {
  const char* name;
  Bytes bytes;  // after the address byte; 1-byte memory addresses
  bool stop;
  Bytes memoryAt0x10;  // 4 bytes from 0x10 afterwards
  std::size_t pointer;
  bool busy;
};

class EepromWriteCycle : public ::testing::TestWithParam<MessageCase> {};

TEST_P(EepromWriteCycle, StartsOnlyOnAStopRightAfterData) {
  const MessageCase& c = GetParam();
  ManualTime time;
  Eeprom24xx eeprom(256, 8, 1, 5.0, time.context());
  eeprom.receive(c.bytes, c.stop);
  EXPECT_EQ(eeprom.pointer(), c.pointer);
  EXPECT_EQ(!eeprom.acknowledges(), c.busy);
  EXPECT_EQ(Bytes(eeprom.memory().begin() + 0x10, eeprom.memory().begin() + 0x14), c.memoryAt0x10);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EepromWriteCycle,
    ::testing::Values(MessageCase{"DataThenStop", {0x10, 1, 2}, true, {1, 2, 0xFF, 0xFF}, 0x12, true},
                      // Ended by a repeated START: the pointer moves, nothing is programmed.
                      MessageCase{"DataThenRepeatedStart", {0x10, 1, 2}, false, {0xFF, 0xFF, 0xFF, 0xFF}, 0x12, false},
                      // A random read's dummy write.
                      MessageCase{"AddressThenStop", {0x11}, true, {0xFF, 0xFF, 0xFF, 0xFF}, 0x11, false},
                      // ACK polling: the address byte and a STOP.
                      MessageCase{"NothingThenStop", {}, true, {0xFF, 0xFF, 0xFF, 0xFF}, 0x00, false}),
    [](const ::testing::TestParamInfo<MessageCase>& test) { return test.param.name; });

// The part does not acknowledge its address for tWR times the scale.
struct CycleCase {
  double writeCycleMs;
  double timeScale;
  nanoseconds busy;
};

class EepromBusyTime : public ::testing::TestWithParam<CycleCase> {};

TEST_P(EepromBusyTime, NacksItsAddressUntilTheCycleEnds) {
  const CycleCase& c = GetParam();
  ManualTime time;
  Eeprom24xx eeprom(32768, 64, 2, c.writeCycleMs, time.context(c.timeScale));
  eeprom.receive(Bytes{0x00, 0x40, 0xAA}, true);
  if (c.busy.count() > 0) {
    time.clock->advance(c.busy - nanoseconds(1));
    EXPECT_FALSE(eeprom.acknowledges());
    time.clock->advance(nanoseconds(1));
  }
  EXPECT_TRUE(eeprom.acknowledges());
  EXPECT_EQ(readEeprom(eeprom, {0x00, 0x40}, 1), Bytes{0xAA});
}

INSTANTIATE_TEST_SUITE_P(Cases, EepromBusyTime,
                         ::testing::Values(CycleCase{5.0, 1.0, microseconds(5000)},
                                           CycleCase{5.0, 0.01, microseconds(50)},
                                           CycleCase{10.0, 2.0, microseconds(20000)}, CycleCase{5.0, 0.0, {}},
                                           CycleCase{0.0, 1.0, {}}));

TEST(Eeprom24xx, AWriteDuringTheCycleIsNotTaken) {
  // A host that does not poll sees its address refused; the firmware never
  // hands a NACKed part the bytes, and a part that got them would be wrong.
  ManualTime time;
  Eeprom24xx eeprom(256, 8, 1, 5.0, time.context());
  eeprom.receive(Bytes{0x00, 0x11}, true);
  EXPECT_FALSE(eeprom.acknowledges());
  time.clock->advance(std::chrono::milliseconds(5));
  EXPECT_TRUE(eeprom.acknowledges());
  eeprom.receive(Bytes{0x01, 0x22}, true);
  EXPECT_EQ(readEeprom(eeprom, {0x00}, 2), (Bytes{0x11, 0x22}));
}

TEST(Eeprom24xx, StateMemoryIsTheWholeMemory) {
  Eeprom24xx eeprom(16, 8, 1);
  eeprom.load(2, Bytes{7, 8});
  Bytes state;
  ASSERT_TRUE(eeprom.readState("memory", state));
  EXPECT_EQ(state, (Bytes{0xFF, 0xFF, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(eeprom.readState("framebuffer", state));
}

}  // namespace
}  // namespace vadapter
