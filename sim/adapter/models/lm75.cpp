/*
 * Models an LM75 temperature sensor as an I2C target and registers it as the "lm75" part model.
 * receive() stores the two-bit register pointer and any configuration or limit bytes that follow
 * it. transmit() answers from the register the pointer last selected, repeating that register's
 * bytes. The temperature can be set at construction or later through setLive(). Both take degrees
 * C and pass them on as half-degrees, rounded by lround(x * 2).
 */
#include "sim/adapter/models/lm75.h"

#include <algorithm>
#include <cmath>

#include "sim/adapter/part_registry.h"

namespace vadapter {

namespace {
// Register indices as selected by the low two bits of the pointer byte.
constexpr unsigned kTemperature = 0;
constexpr unsigned kConfiguration = 1;
constexpr unsigned kHysteresis = 2;
constexpr unsigned kOverTemperature = 3;
// Power-on limits of the part: 75 and 80 degrees.
constexpr int kDefaultHysteresisHalfDegrees = 150;
constexpr int kDefaultOverTemperatureHalfDegrees = 160;
}  // namespace

Lm75::Lm75(int temperatureHalfDegrees)
    : temperature_(encode(temperatureHalfDegrees)),
      hysteresis_(encode(kDefaultHysteresisHalfDegrees)),
      overTemperature_(encode(kDefaultOverTemperatureHalfDegrees)) {}

// Clamps to -256..255 half-degrees, the range of a 9-bit two's-complement value, then masks to 9
// bits and shifts bit 8 up to bit 15.
std::uint16_t Lm75::encode(int halfDegrees) {
  // Nine significant bits (-55 to +125 degrees fit), left-aligned in 16.
  const int clamped = std::clamp(halfDegrees, -256, 255);
  // Worked values: 50 (25.0 degrees) is 0x32, which gives 0x1900 and reads as 19 00; -1 (-0.5
  // degrees) masks to 0x1FF, which gives 0xFF80.
  return static_cast<std::uint16_t>((static_cast<unsigned>(clamped) & 0x1FFu) << 7);
}

void Lm75::setTemperature(int halfDegrees) { temperature_ = encode(halfDegrees); }

void Lm75::receive(std::span<const std::uint8_t> bytes, bool) {
  if (bytes.empty()) return;
  // Bits above the low two are dropped, so pointer_ is always 0-3. It stays set after the write,
  // which is how a read picks its register.
  pointer_ = bytes[0] & 0x03u;
  const auto data = bytes.subspan(1);
  switch (pointer_) {
    case kConfiguration:
      // Only the first data byte is taken; any further bytes are ignored.
      if (!data.empty()) configuration_ = data[0];
      break;
    case kHysteresis:
    case kOverTemperature:
      // A limit write with fewer than two data bytes leaves the register unchanged.
      if (data.size() >= 2) {
        // Only the nine significant bits are stored.
        const auto value = static_cast<std::uint16_t>(((data[0] << 8) | data[1]) & 0xFF80u);
        (pointer_ == kHysteresis ? hysteresis_ : overTemperature_) = value;
      }
      break;
    default:  // the temperature register is read-only
      break;
  }
}

std::array<std::uint8_t, 2> Lm75::registerBytes(unsigned index) const {
  std::uint16_t value = 0;
  switch (index) {
    case kTemperature:
      value = temperature_;
      break;
    case kConfiguration:
      // Both bytes are the same because transmit() uses only bytes[0] when the width is 1.
      return {configuration_, configuration_};
    case kHysteresis:
      value = hysteresis_;
      break;
    // Only index 3 (over-temperature) reaches here, since pointer_ is masked to 0-3.
    default:
      value = overTemperature_;
      break;
  }
  // Big-endian: the high byte goes out first.
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFFu)};
}

void Lm75::transmit(std::span<std::uint8_t> out, bool) {
  // Reading past the register's end repeats it, as the part does.
  const auto bytes = registerBytes(pointer_);
  const std::size_t width = pointer_ == kConfiguration ? 1 : 2;
  // Example: a 3-byte read of temperature 0x1900 gives 19 00 19; a 2-byte read of configuration
  // gives the same byte twice.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % width];
}

bool Lm75::setLive(const ParamSet& values, std::string&) {
  // 25.3 degrees becomes lround(50.6) = 51, which is 25.5 degrees. Values outside the 9-bit range
  // are clamped by encode(), and the call always reports success.
  if (values.has("temperature")) setTemperature(static_cast<int>(std::lround(values.real("temperature") * 2)));
  return true;
}

namespace {

[[maybe_unused]] const bool kRegistered = registerPartModel({
    .bus = BusKind::I2c,
    .kind = "lm75",
    .title = "LM75",
    .summary = "LM75 temperature sensor: temperature, configuration, hysteresis and over-temperature registers",
    .params = {{.name = "temperature",
                .type = ParamType::Real,
                .low = -55,
                .high = 125,
                .fallback = "25",
                .live = true,
                .unit = "degrees C",
                .doc = "the temperature it measures (0.5 degree steps)"}},
    .makeI2c =
        [](const ParamSet& p, const PartContext&) {
          // The same degree-to-half-degree rounding as setLive().
          return std::make_unique<Lm75>(static_cast<int>(std::lround(p.real("temperature") * 2)));
        },
});

}  // namespace

}  // namespace vadapter
