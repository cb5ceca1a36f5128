// An LM75-style temperature sensor: a pointer register selects temperature
// (0, read-only), configuration (1, one byte), hysteresis (2) or
// over-temperature (3) limit; the two-byte registers are big-endian with a
// 9-bit two's-complement value in 0.5 degree steps in the top bits.
// The temperature it measures can be changed from outside (a live
// parameter of the control API).
// Errors: none. Threading: see I2cTarget.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "sim/adapter/i2c_target.h"

namespace vadapter {

class Lm75 final : public I2cTarget {
 public:
  // temperatureHalfDegrees: 50 is 25.0 degrees C.
  explicit Lm75(int temperatureHalfDegrees);

  void receive(std::span<const std::uint8_t> bytes, bool stop) override;
  void transmit(std::span<std::uint8_t> out, bool stop) override;
  std::string kind() const override { return "LM75"; }
  // Live: the temperature the sensor measures ("temperature", degrees C).
  bool setLive(const ParamSet& values, std::string& error) override;

  void setTemperature(int halfDegrees);
  std::uint8_t configuration() const { return configuration_; }

 private:
  static std::uint16_t encode(int halfDegrees);
  std::array<std::uint8_t, 2> registerBytes(unsigned index) const;

  unsigned pointer_ = 0;
  std::uint16_t temperature_;
  std::uint8_t configuration_ = 0;
  std::uint16_t hysteresis_;
  std::uint16_t overTemperature_;
};

}  // namespace vadapter
