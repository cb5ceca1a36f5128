// A BME280-style humidity, pressure and temperature sensor on I2C, as Bosch's
// datasheet describes it: chip id 0x60 at 0xD0, soft reset (0xB6 to 0xE0),
// the factory calibration at 0x88..0xA1 and 0xE1..0xE7, ctrl_hum (0xF2),
// status (0xF3: bit 3 measuring, bit 0 im_update), ctrl_meas (0xF4) and config
// (0xF5), and the raw readings at 0xF7..0xFE (pressure and temperature 20 bits,
// humidity 16 bits, big-endian).
//
// The part measures what the scene says (temperature, pressure, humidity):
// the raw values it publishes are those that the datasheet's compensation
// formulas, fed with its calibration, turn back into the scene's values, to
// the resolution the oversampling gives (16 to 20 bits; 20 with the IIR
// filter on). A measurement takes the datasheet's typical time, 1 + 2 T +
// (2 P + 0.5) + (2 H + 0.5) ms for the oversampling factors T, P, H (a term
// drops out when its measurement is skipped); status bit 3 is set meanwhile,
// and the readings change only when it ends (a burst read always sees one
// measurement whole). Forced mode measures once and returns to sleep;
// normal mode measures, waits t_standby, and measures again. ctrl_hum takes
// effect at the next write of ctrl_meas. The IIR filter smooths pressure and
// temperature from one measurement to the next (its state starts at the
// first measurement after a reset).
//
// Writes are register-address/data pairs, as the part takes them. Writes to
// read-only or unused registers are ignored; unused registers read 0; a
// burst read's address wraps from 0xFF to 0x00.
// Errors: none. Threading: see I2cTarget.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "sim/adapter/i2c_target.h"

namespace vadapter {

// The trimming parameters of one part (dig_T1 ... dig_H6).
struct Bme280Calibration {
  std::uint16_t t1;
  std::int16_t t2;
  std::int16_t t3;
  std::uint16_t p1;
  std::int16_t p2;
  std::int16_t p3;
  std::int16_t p4;
  std::int16_t p5;
  std::int16_t p6;
  std::int16_t p7;
  std::int16_t p8;
  std::int16_t p9;
  std::uint8_t h1;
  std::int16_t h2;
  std::uint8_t h3;
  std::int16_t h4;  // 12 bits
  std::int16_t h5;  // 12 bits
  std::int8_t h6;
};

// The datasheet's floating-point compensation: raw values to degrees C, Pa
// and %RH. t_fine, which pressure and humidity take, is what the temperature
// formula leaves behind (kept as an integer, as the datasheet does).
namespace bme280 {
double temperature(const Bme280Calibration& cal, std::int32_t raw, std::int32_t& tFine);
double pressure(const Bme280Calibration& cal, std::int32_t raw, std::int32_t tFine);
double humidity(const Bme280Calibration& cal, std::int32_t raw, std::int32_t tFine);
}  // namespace bme280

class Bme280 final : public I2cTarget {
 public:
  // What the part measures, in the units drivers report.
  struct Conditions {
    double celsius = 25;
    double hectopascals = 1013.25;
    double percent = 50;
  };

  explicit Bme280(Conditions conditions, PartContext context = {});

  void receive(std::span<const std::uint8_t> bytes, bool stop) override;
  void transmit(std::span<std::uint8_t> out, bool stop) override;
  std::string kind() const override { return "BME280"; }
  // Live: "temperature" (degrees C), "pressure" (hPa), "humidity" (%RH);
  // the part's readings follow at its next measurement.
  bool setLive(const ParamSet& values, std::string& error) override;

  // The calibration this model carries (the same in every part).
  static const Bme280Calibration& calibration();
  // The typical measurement time in ms for the oversampling codes of
  // ctrl_meas and ctrl_hum (0: skipped, 1..5: x1..x16), before the scale.
  static double measurementMs(unsigned osrsT, unsigned osrsP, unsigned osrsH);

 private:
  enum class Mode { Sleep, Forced, Normal };

  void reset();
  // Brings the part to `now`: ends a forced measurement, runs the normal
  // mode's measurements that ended since the last look.
  void advance(Clock::time_point now);
  // One measurement's results, the IIR filter having run `steps` times
  // (infinite: settled) on the present conditions.
  void measure(double steps);
  void write(std::uint8_t address, std::uint8_t value, Clock::time_point now);
  std::uint8_t registerAt(std::uint8_t address, Clock::time_point now) const;
  bool measuring(Clock::time_point now) const;
  std::chrono::nanoseconds measurementTime() const;
  std::chrono::nanoseconds standbyTime() const;

  Conditions conditions_;
  PartContext context_;
  std::uint8_t pointer_ = 0;
  std::uint8_t ctrlHum_ = 0;
  std::uint8_t ctrlMeas_ = 0;
  std::uint8_t config_ = 0;
  unsigned osrsH_ = 0;  // ctrl_hum's setting as the last ctrl_meas write took it
  Mode mode_ = Mode::Sleep;
  Clock::time_point started_{};        // forced: the measurement; normal: the first one
  std::uint64_t cyclesDone_ = 0;       // normal: measurements taken since started_
  Clock::time_point updatingUntil_{};  // im_update: NVM copy after a reset
  std::uint32_t rawPressure_ = 0;
  std::uint32_t rawTemperature_ = 0;
  std::uint16_t rawHumidity_ = 0;
  bool filterStarted_ = false;
  double filteredTemperature_ = 0;
  double filteredPressure_ = 0;
};

}  // namespace vadapter
