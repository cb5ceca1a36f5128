// The BME280 model: its registers and calibration, readings that the
// datasheet's compensation turns back into the conditions it measures, the
// measurement times of forced and normal mode, and what it ignores.
#include "sim/adapter/models/bme280.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/adapter/part_registry.h"
#include "tests/cpp/sim/manual_clock.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;

// Register addresses the tests use; the burst at kData holds pressure in three bytes, temperature
// in three, then humidity in two, which is the order readRaw unpacks.
constexpr std::uint8_t kCtrlHum = 0xF2;
constexpr std::uint8_t kStatus = 0xF3;
constexpr std::uint8_t kCtrlMeas = 0xF4;
constexpr std::uint8_t kConfig = 0xF5;
constexpr std::uint8_t kData = 0xF7;

// Writing the address without a STOP only moves the register pointer; the following transmit,
// ended by a STOP, reads length consecutive registers from there in one burst.
Bytes readRegisters(Bme280& part, std::uint8_t address, std::size_t length) {
  part.receive(Bytes{address}, false);
  Bytes out(length);
  part.transmit(out, true);
  return out;
}

std::uint8_t readRegister(Bme280& part, std::uint8_t address) { return readRegisters(part, address, 1)[0]; }

// The address and value go in one message ended by a STOP, the way a driver writes a single
// register.
void writeRegister(Bme280& part, std::uint8_t address, std::uint8_t value) {
  part.receive(Bytes{address, value}, true);
}

// ctrl_meas for oversampling codes and a mode.
std::uint8_t ctrlMeas(unsigned osrsT, unsigned osrsP, unsigned mode) {
  // osrs_t fills bits 7..5, osrs_p bits 4..2 and the mode bits 1..0; for example ctrlMeas(1, 1, 1)
  // is 0x20 | 0x04 | 0x01 = 0x25.
  return static_cast<std::uint8_t>((osrsT << 5) | (osrsP << 2) | mode);
}

struct Raw {
  std::int32_t pressure;
  std::int32_t temperature;
  std::int32_t humidity;
};

Raw readRaw(Bme280& part) {
  const Bytes d = readRegisters(part, kData, 8);  // one burst, as drivers read it
  // Pressure and temperature are 20 bits each: MSB, LSB, then the high nibble of XLSB. Humidity is
  // 16 bits, MSB first. The power-on bytes 0x80, 0, 0 unpack to 0x80000.
  return {(d[0] << 12) | (d[1] << 4) | (d[2] >> 4), (d[3] << 12) | (d[4] << 4) | (d[5] >> 4), (d[6] << 8) | d[7]};
}

struct Compensated {
  double celsius;
  double hectopascals;
  double percent;
};

// What a driver computes from the registers alone: the calibration as the
// part publishes it, then the datasheet's formulas.
Compensated compensate(Bme280& part) {
  // The calibration comes in two blocks: 26 bytes from 0x88 (t1 to p9 as little-endian words, then
  // unused 0xA0 and h1 at 0xA1) and 7 bytes from 0xE1 (h2 to h6).
  const Bytes low = readRegisters(part, 0x88, 26);
  const Bytes high = readRegisters(part, 0xE1, 7);
  const auto word = [&low](std::size_t i) { return static_cast<std::uint16_t>(low[2 * i] | (low[2 * i + 1] << 8)); };
  const auto signedWord = [&word](std::size_t i) { return static_cast<std::int16_t>(word(i)); };
  // h4 and h5 share the byte at 0xE5: h4 takes its low nibble and h5 its high one. The full byte
  // supplies the top eight bits, cast through int8_t so that the shift keeps its sign.
  const auto nibbles = [](int top, int bottom) {
    const int value = (top << 4) | bottom;  // 12 bits, two's complement
    return static_cast<std::int16_t>(value >= 0x800 ? value - 0x1000 : value);
  };
  const Bme280Calibration cal{
      .t1 = word(0),
      .t2 = signedWord(1),
      .t3 = signedWord(2),
      .p1 = word(3),
      .p2 = signedWord(4),
      .p3 = signedWord(5),
      .p4 = signedWord(6),
      .p5 = signedWord(7),
      .p6 = signedWord(8),
      .p7 = signedWord(9),
      .p8 = signedWord(10),
      .p9 = signedWord(11),
      .h1 = low[25],
      .h2 = static_cast<std::int16_t>(high[0] | (high[1] << 8)),
      .h3 = high[2],
      .h4 = nibbles(static_cast<std::int8_t>(high[3]), high[4] & 0x0F),
      .h5 = nibbles(static_cast<std::int8_t>(high[5]), high[4] >> 4),
      .h6 = static_cast<std::int8_t>(high[6]),
  };
  const Raw raw = readRaw(part);
  // The temperature formula fills tFine, and the pressure and humidity formulas both read it, so
  // temperature has to be computed first.
  std::int32_t tFine = 0;
  const double celsius = bme280::temperature(cal, raw.temperature, tFine);
  // The pressure comes back in pascals; dividing by 100 gives hectopascals for the comparison with
  // the conditions.
  return {celsius, bme280::pressure(cal, raw.pressure, tFine) / 100.0, bme280::humidity(cal, raw.humidity, tFine)};
}

TEST(Bme280, IdentityAndCalibrationRegisters) {
  Bme280 part({});
  // 0xD0 is the chip-id register, which reads 0x60.
  EXPECT_EQ(readRegister(part, 0xD0), 0x60);
  // The calibration the registers hold is the model's, word for word.
  const Bytes low = readRegisters(part, 0x88, 26);
  const Bme280Calibration& cal = Bme280::calibration();
  EXPECT_EQ(low[0] | (low[1] << 8), cal.t1);
  // p9 is word 11, at bytes 22 and 23, just before the unused byte at 0xA0.
  EXPECT_EQ(static_cast<std::int16_t>(low[22] | (low[23] << 8)), cal.p9);
  EXPECT_EQ(low[24], 0);  // 0xA0 is unused
  EXPECT_EQ(low[25], cal.h1);
  // Power-on values: sleep, nothing measured yet.
  EXPECT_EQ(readRegisters(part, kCtrlHum, 4), (Bytes{0, 0, 0, 0}));
  // Each field reads 0x80 followed by zeros: 0x80000 for the 20-bit fields and 0x8000 for
  // humidity. A disabled measurement leaves the same marker.
  EXPECT_EQ(readRegisters(part, kData, 8), (Bytes{0x80, 0, 0, 0x80, 0, 0, 0x80, 0}));
}

// Conditions are given as {celsius, hectopascals, percent}, in that order.
struct ConditionsCase {
  Bme280::Conditions conditions;
  unsigned osrsT;
  unsigned osrsP;
  unsigned osrsH;
  // What the resolution of those oversampling settings leaves (half a step).
  double celsiusTolerance;
  double hectopascalTolerance;
};

class Bme280Compensation : public ::testing::TestWithParam<ConditionsCase> {};

TEST_P(Bme280Compensation, ForcedReadingsCompensateToTheConditions) {
  const ConditionsCase& c = GetParam();
  // A time scale of zero makes a measurement take no time, so compensate can read the result right
  // after the ctrl_meas write without moving the clock.
  Bme280 part(c.conditions, ManualTime{}.context(0));
  // ctrl_hum is written before ctrl_meas because a humidity setting only takes effect at the next
  // ctrl_meas write. Mode 1 is forced mode.
  writeRegister(part, kCtrlHum, static_cast<std::uint8_t>(c.osrsH));
  writeRegister(part, kCtrlMeas, ctrlMeas(c.osrsT, c.osrsP, 1));
  const Compensated got = compensate(part);
  EXPECT_NEAR(got.celsius, c.conditions.celsius, c.celsiusTolerance);
  EXPECT_NEAR(got.hectopascals, c.conditions.hectopascals, c.hectopascalTolerance);
  EXPECT_NEAR(got.percent, c.conditions.percent, 0.004);  // 16 bits at every setting
}

// The cases reach both ends of the range (-40 °C, 300 hPa, 0 % and 85 °C, 1100 hPa, 100 %). Lower
// oversampling codes get looser tolerances.
INSTANTIATE_TEST_SUITE_P(Cases, Bme280Compensation,
                         ::testing::Values(ConditionsCase{{25, 1013.25, 50}, 5, 5, 5, 0.0002, 0.001},
                                           ConditionsCase{{25, 1013.25, 50}, 1, 1, 1, 0.003, 0.015},
                                           ConditionsCase{{-40, 300, 0}, 2, 3, 1, 0.0015, 0.004},
                                           ConditionsCase{{85, 1100, 100}, 5, 5, 5, 0.0002, 0.001},
                                           ConditionsCase{{-10.3, 850.2, 12.7}, 3, 4, 2, 0.0008, 0.002},
                                           ConditionsCase{{26.5, 990, 99.5}, 7, 6, 7, 0.0002, 0.001}));

TEST(Bme280, ASkippedMeasurementReadsItsMarker) {
  Bme280 part({}, ManualTime{}.context(0));
  writeRegister(part, kCtrlMeas, ctrlMeas(1, 0, 1));  // temperature only; humidity stays off
  const Raw raw = readRaw(part);
  // Pressure and humidity were off, so they keep their markers, while temperature got a real
  // reading.
  EXPECT_EQ(raw.pressure, 0x80000);
  EXPECT_EQ(raw.humidity, 0x8000);
  EXPECT_NE(raw.temperature, 0x80000);
}

struct TimingCase {
  unsigned osrsT;
  unsigned osrsP;
  unsigned osrsH;
  double timeScale;
  microseconds measurement;
};

class Bme280ForcedTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Bme280ForcedTiming, MeasuringForTheTypicalTimeThenSleep) {
  const TimingCase& c = GetParam();
  ManualTime time;
  Bme280 part({20, 1000, 40}, time.context(c.timeScale));
  writeRegister(part, kCtrlHum, static_cast<std::uint8_t>(c.osrsH));
  writeRegister(part, kCtrlMeas, ctrlMeas(c.osrsT, c.osrsP, 2));  // 10 is forced too
  EXPECT_EQ(readRegister(part, kStatus), 0x08);
  // One microsecond before the expected end the part must still be measuring; the final
  // microsecond ends it. That checks the time to the microsecond.
  time.clock->advance(c.measurement - microseconds(1));
  EXPECT_EQ(readRegister(part, kStatus), 0x08);
  EXPECT_EQ(readRegisters(part, kData + 3, 3), (Bytes{0x80, 0, 0}));  // nothing published yet
  time.clock->advance(microseconds(1));
  EXPECT_EQ(readRegister(part, kStatus), 0x00);
  EXPECT_EQ(readRegister(part, kCtrlMeas) & 0x03, 0);  // back to sleep
  EXPECT_NEAR(compensate(part).celsius, 20, 0.01);
}

// A measurement takes 1 ms, plus 2 ms per temperature sample and 2 ms + 0.5 ms per pressure or
// humidity sample. Code 1 is one sample and code 5 is sixteen. A disabled field adds nothing, as
// in {1, 0, 0}: 1 + 2 = 3 ms. The last case's scale of 0.5 halves 98 ms to 49 ms.
INSTANTIATE_TEST_SUITE_P(Cases, Bme280ForcedTiming,
                         ::testing::Values(TimingCase{1, 1, 1, 1.0, microseconds(8000)},   // 1 + 2 + 2.5 + 2.5
                                           TimingCase{5, 5, 5, 1.0, microseconds(98000)},  // 1 + 32 + 32.5 + 32.5
                                           TimingCase{1, 0, 0, 1.0, microseconds(3000)},
                                           TimingCase{2, 5, 1, 1.0, microseconds(40000)},  // 1 + 4 + 32.5 + 2.5
                                           TimingCase{5, 5, 5, 0.5, microseconds(49000)}));

TEST(Bme280, NormalModeMeasuresEveryPeriod) {
  ManualTime time;
  Bme280 part({20, 1000, 40}, time.context());
  writeRegister(part, kConfig, 0x00);                 // t_standby 0.5 ms, no filter
  writeRegister(part, kCtrlMeas, ctrlMeas(1, 0, 3));  // 3 ms measurement
  EXPECT_EQ(readRegister(part, kStatus), 0x08);
  // Temperature alone at code 1, with ctrl_hum never written, takes 1 + 2 = 3 ms.
  time.clock->advance(microseconds(3000));
  EXPECT_EQ(readRegister(part, kStatus), 0x00);  // standing by
  EXPECT_NEAR(compensate(part).celsius, 20, 0.01);
  // The new temperature only reaches the registers when the next measurement ends: after 0.5 ms of
  // standby, then another 3 ms.
  ParamSet warmer;
  warmer.set("temperature", 30.0);
  std::string error;
  ASSERT_TRUE(part.setLive(warmer, error)) << error;
  time.clock->advance(microseconds(500));
  EXPECT_EQ(readRegister(part, kStatus), 0x08);  // the second measurement
  EXPECT_NEAR(compensate(part).celsius, 20, 0.01);
  time.clock->advance(microseconds(3000));
  EXPECT_EQ(readRegister(part, kStatus), 0x00);
  EXPECT_NEAR(compensate(part).celsius, 30, 0.01);
  EXPECT_EQ(readRegister(part, kCtrlMeas) & 0x03, 3);  // stays in normal mode
}

TEST(Bme280, TheFilterApproachesAStepInTheConditions) {
  ManualTime time;
  Bme280 part({20, 1000, 40}, time.context());
  // Bits 4..2 of config hold the filter field and bits 7..5 hold t_standby; 0x10 puts 4 in the
  // filter field and 0 in t_standby.
  writeRegister(part, kConfig, 0x10);                 // coefficient 16, t_standby 0.5 ms
  // Temperature and pressure at code 1 take 1 + 2 + 2.5 = 5.5 ms.
  writeRegister(part, kCtrlMeas, ctrlMeas(1, 1, 3));  // 5.5 ms measurements
  time.clock->advance(microseconds(5500));
  EXPECT_NEAR(compensate(part).hectopascals, 1000, 0.01);
  ParamSet higher;
  higher.set("pressure", 1010.0);
  std::string error;
  ASSERT_TRUE(part.setLive(higher, error)) << error;
  time.clock->advance(microseconds(6000));  // one measurement: a sixteenth of the step
  // One filtered step of 10 hPa with coefficient 16 gives 1000 + 10 / 16 = 1000.625.
  EXPECT_NEAR(compensate(part).hectopascals, 1000.625, 0.01);
  time.clock->advance(std::chrono::seconds(2));  // hundreds: settled
  // Two seconds is about 333 periods of 6 ms, and 10 × (15/16)^333 is far below the 0.01
  // tolerance.
  EXPECT_NEAR(compensate(part).hectopascals, 1010, 0.01);
}

TEST(Bme280, CtrlHumTakesEffectAtTheNextCtrlMeasWrite) {
  Bme280 part({25, 1013.25, 60}, ManualTime{}.context(0));
  writeRegister(part, kCtrlMeas, ctrlMeas(1, 1, 1));
  // With zero time scale the forced measurement has already finished, with humidity off, before
  // ctrl_hum changes.
  writeRegister(part, kCtrlHum, 0x01);
  EXPECT_EQ(readRegister(part, kCtrlHum), 0x01);
  EXPECT_EQ(readRaw(part).humidity, 0x8000);  // measured without humidity
  // Writing ctrl_meas again applies the new ctrl_hum and measures again, this time with humidity.
  writeRegister(part, kCtrlMeas, ctrlMeas(1, 1, 1));
  EXPECT_NEAR(compensate(part).percent, 60, 0.004);
}

TEST(Bme280, SoftResetRestoresThePowerOnState) {
  ManualTime time;
  Bme280 part({}, time.context());
  writeRegister(part, kCtrlHum, 0x03);
  writeRegister(part, kConfig, 0xA8);
  writeRegister(part, kCtrlMeas, ctrlMeas(2, 2, 1));
  // 50 ms covers the forced measurement (1 + 4 + 4.5 + 8.5 = 18 ms), so the reset is seen clearing
  // data that had been published.
  time.clock->advance(std::chrono::milliseconds(50));
  writeRegister(part, 0xE0, 0x12);  // only 0xB6 resets
  EXPECT_EQ(readRegister(part, kConfig), 0xA8);
  writeRegister(part, 0xE0, 0xB6);
  EXPECT_EQ(readRegister(part, kStatus), 0x01);  // copying its calibration (im_update)
  time.clock->advance(std::chrono::milliseconds(2));
  EXPECT_EQ(readRegister(part, kStatus), 0x00);
  // The reset restores ctrl_hum, status, ctrl_meas and config to zero, and the data registers to
  // their markers.
  EXPECT_EQ(readRegisters(part, kCtrlHum, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(readRegisters(part, kData, 8), (Bytes{0x80, 0, 0, 0x80, 0, 0, 0x80, 0}));
  EXPECT_EQ(readRegister(part, 0xD0), 0x60);
}

TEST(Bme280, ReadOnlyAndUnusedRegistersIgnoreWrites) {
  Bme280 part({}, ManualTime{}.context(0));
  const Bytes calibration = readRegisters(part, 0x88, 26);
  // Address/data pairs in one message, as the part takes them: each write
  // lands (or is ignored) on its own.
  part.receive(Bytes{0xD0, 0x11, 0x88, 0x00, 0xF3, 0xFF, 0xF7, 0x12, 0x00, 0x55, 0xF5, 0x0E}, true);
  EXPECT_EQ(readRegister(part, 0xD0), 0x60);
  EXPECT_EQ(readRegisters(part, 0x88, 26), calibration);
  EXPECT_EQ(readRegister(part, kStatus), 0x00);
  // The data write at 0xF7 is ignored, and the pair 0x00, 0x55 writes to an unused address that
  // still reads zero.
  EXPECT_EQ(readRegister(part, kData), 0x80);
  EXPECT_EQ(readRegister(part, 0x00), 0x00);
  EXPECT_EQ(readRegister(part, kConfig), 0x0C);  // bit 1 is reserved
  // A burst read wraps from 0xFF to 0x00; an empty write changes nothing.
  part.receive(Bytes{}, true);
  EXPECT_EQ(readRegisters(part, 0xFE, 3), (Bytes{0x00, 0x00, 0x00}));
  // A dangling register address with no data is a pointer set only.
  part.receive(Bytes{kCtrlMeas, ctrlMeas(1, 1, 0), kCtrlHum}, true);
  EXPECT_EQ(readRegister(part, kCtrlMeas), ctrlMeas(1, 1, 0));
  EXPECT_EQ(readRegister(part, kCtrlHum), 0x00);
}

TEST(Bme280, TheRegistryListsItsLiveConditions) {
  // The model's own unit registers it under the kind "bme280". Each condition must be marked live
  // so that setLive may change it while the part runs.
  const PartModel* model = findPartModel(BusKind::I2c, "bme280");
  ASSERT_NE(model, nullptr);
  for (const char* name : {"temperature", "pressure", "humidity"}) {
    ASSERT_NE(model->param(name), nullptr) << name;
    EXPECT_TRUE(model->param(name)->live) << name;
  }
  ParamSet values;
  values.set("humidity", 75.5);
  std::string error;
  Bme280 part({}, ManualTime{}.context(0));
  ASSERT_TRUE(part.setLive(values, error)) << error;
  writeRegister(part, kCtrlHum, 0x01);
  writeRegister(part, kCtrlMeas, ctrlMeas(1, 1, 1));
  EXPECT_NEAR(compensate(part).percent, 75.5, 0.004);
  // Temperature stays at its default of 25 °C, because setLive changed only humidity.
  EXPECT_NEAR(compensate(part).celsius, 25, 0.003);
}

}  // namespace
}  // namespace vadapter
