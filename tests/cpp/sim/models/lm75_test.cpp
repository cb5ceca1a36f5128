// The LM75 model: its registers, and a temperature changed from outside.
#include "sim/adapter/models/lm75.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/adapter/part_registry.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Points the sensor at a register with a one-byte write, then reads length bytes from that
// register.
Bytes readRegister(Lm75& sensor, std::uint8_t pointer, std::size_t length) {
  sensor.receive(Bytes{pointer}, false);
  Bytes out(length);
  sensor.transmit(out, true);
  return out;
}

// One temperature in half degrees and the two bytes the temperature register gives for it.
struct TemperatureCase {
  int halfDegrees;
  Bytes wire;
};

class Lm75Temperature : public ::testing::TestWithParam<TemperatureCase> {};

// The register holds halfDegrees shifted left by seven as a 16-bit two's complement word, high
// byte first: 50 gives 6400, 0x1900.
TEST_P(Lm75Temperature, NineBitBigEndian) {
  Lm75 sensor(GetParam().halfDegrees);
  EXPECT_EQ(readRegister(sensor, 0x00, 2), GetParam().wire);
}

// -1 gives -128, 0xFF80; -110 gives -14080, 0xC900; 1 gives 0x0080, the half-degree bit alone.
INSTANTIATE_TEST_SUITE_P(Cases, Lm75Temperature,
                         ::testing::Values(TemperatureCase{50, {0x19, 0x00}}, TemperatureCase{-1, {0xFF, 0x80}},
                                           TemperatureCase{250, {0x7D, 0x00}}, TemperatureCase{-110, {0xC9, 0x00}},
                                           TemperatureCase{1, {0x00, 0x80}}));

TEST(Lm75, RegistersByPointer) {
  Lm75 sensor(50);
  sensor.receive(Bytes{0x01, 0x02}, true);        // configuration
  sensor.receive(Bytes{0x02, 0x20, 0xFF}, true);  // hysteresis: only nine bits kept
  sensor.receive(Bytes{0x00, 0x12, 0x34}, true);  // temperature is read-only
  // The single configuration byte comes back twice in a two-byte read.
  EXPECT_EQ(readRegister(sensor, 0x01, 2), (Bytes{0x02, 0x02}));
  // 0x20FF keeps its top nine bits: 0x2080.
  EXPECT_EQ(readRegister(sensor, 0x02, 2), (Bytes{0x20, 0x80}));
  EXPECT_EQ(readRegister(sensor, 0x03, 2), (Bytes{0x50, 0x00}));  // power-on 80 degrees
  // The write to register 0 left 50 half degrees, 25 degrees, in place.
  EXPECT_EQ(readRegister(sensor, 0x00, 2), (Bytes{0x19, 0x00}));
}

TEST(Lm75, TheTemperatureIsALiveParameter) {
  Lm75 sensor(50);
  ParamSet values;
  values.set("temperature", -10.5);
  std::string error;
  ASSERT_TRUE(sensor.setLive(values, error)) << error;
  // -10.5 degrees is -21 half degrees, and -21 shifted left by seven is -2688, 0xF580.
  EXPECT_EQ(readRegister(sensor, 0x00, 2), (Bytes{0xF5, 0x80}));
  // The registry entry must mark the same parameter live.
  const PartModel* model = findPartModel(BusKind::I2c, "lm75");
  ASSERT_NE(model, nullptr);
  ASSERT_NE(model->param("temperature"), nullptr);
  EXPECT_TRUE(model->param("temperature")->live);
}

}  // namespace
}  // namespace vadapter
