/*
 * Models the sensor's registers and timing, with the raw readings derived backwards from the
 * scene's conditions. measure() inverts the compensation formulas with a binary search
 * (nearestCode) over the raw codes, so that a driver's compensation gives back the scene's
 * temperature, pressure and humidity. receive(), transmit() and setLive() each call advance()
 * first, which runs the forced or normal-mode measurements that ended by then. write() decodes the
 * control registers into mode_, started_ and cyclesDone_, which advance() and measuring() read.
 * registerAt() serves calibration bytes packed at compile time, and the latest raw results.
 */
#include "sim/adapter/models/bme280.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "sim/adapter/part_registry.h"

namespace vadapter {

namespace {

constexpr std::uint8_t kChipId = 0x60;
constexpr std::uint8_t kResetWord = 0xB6;
// Registers.
constexpr std::uint8_t kCalibrationLow = 0x88;  // 0x88..0xA1: dig_T1..dig_P9, 0xA0 unused, dig_H1
constexpr std::uint8_t kId = 0xD0;
constexpr std::uint8_t kReset = 0xE0;
constexpr std::uint8_t kCalibrationHigh = 0xE1;  // 0xE1..0xE7: dig_H2..dig_H6
constexpr std::uint8_t kCtrlHum = 0xF2;
constexpr std::uint8_t kStatus = 0xF3;
constexpr std::uint8_t kCtrlMeas = 0xF4;
constexpr std::uint8_t kConfig = 0xF5;
constexpr std::uint8_t kPressure = 0xF7;     // 0xF7..0xF9
constexpr std::uint8_t kTemperature = 0xFA;  // 0xFA..0xFC
constexpr std::uint8_t kHumidity = 0xFD;     // 0xFD..0xFE
constexpr std::uint8_t kMeasuringBit = 0x08;
constexpr std::uint8_t kImUpdateBit = 0x01;
// What a skipped measurement reads, and what a real one therefore never
// publishes (a driver could not tell them apart).
constexpr std::uint32_t kSkipped20 = 0x80000;
constexpr std::uint16_t kSkipped16 = 0x8000;
// Start-up time: the NVM is copied to the image registers (im_update).
constexpr double kStartupMs = 2;
// Indexed by config bits 7..5 (t_sb); codes 6 and 7 give 10 and 20 ms.
constexpr std::array<double, 8> kStandbyMs{0.5, 62.5, 125, 250, 500, 1000, 10, 20};

// A plausible part's trimming: the temperature and pressure words of the
// datasheet's worked example, humidity words as a typical part carries.
constexpr Bme280Calibration kCalibration{
    .t1 = 27504,
    .t2 = 26435,
    .t3 = -1000,
    .p1 = 36477,
    .p2 = -10685,
    .p3 = 3024,
    .p4 = 2855,
    .p5 = 140,
    .p6 = -7,
    .p7 = 15500,
    .p8 = -14600,
    .p9 = 6000,
    .h1 = 75,
    .h2 = 362,
    .h3 = 0,
    .h4 = 313,
    .h5 = 50,
    .h6 = 30,
};

// The calibration as the registers hold it: little-endian words.
constexpr std::array<std::uint8_t, 26> lowCalibrationBytes(const Bme280Calibration& c) {
  std::array<std::uint8_t, 26> bytes{};
  const std::array<std::uint16_t, 12> words{c.t1,
                                            static_cast<std::uint16_t>(c.t2),
                                            static_cast<std::uint16_t>(c.t3),
                                            c.p1,
                                            static_cast<std::uint16_t>(c.p2),
                                            static_cast<std::uint16_t>(c.p3),
                                            static_cast<std::uint16_t>(c.p4),
                                            static_cast<std::uint16_t>(c.p5),
                                            static_cast<std::uint16_t>(c.p6),
                                            static_cast<std::uint16_t>(c.p7),
                                            static_cast<std::uint16_t>(c.p8),
                                            static_cast<std::uint16_t>(c.p9)};
  // Twelve words, low byte first, fill bytes 0..23: t1 = 27504 = 0x6B70 becomes 0x70, 0x6B at 0x88
  // and 0x89. Byte 24 (0xA0) stays 0.
  for (std::size_t i = 0; i < words.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(words[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
  }
  bytes[25] = c.h1;  // 0xA0 is unused
  return bytes;
}

// dig_H4 and dig_H5 are 12 bits each, sharing 0xE5.
constexpr std::array<std::uint8_t, 7> highCalibrationBytes(const Bme280Calibration& c) {
  const auto h2 = static_cast<std::uint16_t>(c.h2);
  const auto h4 = static_cast<std::uint16_t>(c.h4);
  const auto h5 = static_cast<std::uint16_t>(c.h5);
  // Order 0xE1..0xE7: h2 low and high byte, h3, h4 bits 11..4, then h4's low nibble under h5's low
  // nibble, h5 bits 11..4, h6. With h4 = 313 (0x139) and h5 = 50 (0x032): 0x13, 0x29, 0x03.
  return {static_cast<std::uint8_t>(h2 & 0xFF),
          static_cast<std::uint8_t>(h2 >> 8),
          c.h3,
          static_cast<std::uint8_t>((h4 >> 4) & 0xFF),
          static_cast<std::uint8_t>((h4 & 0x0F) | ((h5 & 0x0F) << 4)),
          static_cast<std::uint8_t>((h5 >> 4) & 0xFF),
          static_cast<std::uint8_t>(c.h6)};
}

// Computed once at compile time; registerAt() indexes them by register offset.
constexpr auto kLowCalibration = lowCalibrationBytes(kCalibration);
constexpr auto kHighCalibration = highCalibrationBytes(kCalibration);

// Oversampling code (0..7) to its factor; 0 is a skipped measurement.
unsigned oversampling(unsigned code) { return code == 0 ? 0 : 1u << (std::min(code, 5u) - 1); }

// Bits a measurement resolves: 16 at x1, one more per doubling, 20 with the
// IIR filter.
int resolutionBits(unsigned code, bool filtered) {
  if (filtered) return 20;
  // Codes above 5 count as 5: code 1 gives 16 bits, code 3 gives 18, code 5 gives 20.
  return 16 + static_cast<int>(std::min(code, 5u)) - 1;
}

// The raw code, of those a measurement of `bits` resolves in a word of
// `width` bits, whose value (monotonic in the code) is nearest `target`;
// never `avoid`.
template <class Value>
std::uint32_t nearestCode(const Value& value, double target, int bits, int width, std::uint32_t avoid) {
  // The code sits in the top `bits` of the word: 18 bits in a 20-bit word shift by 2, so only
  // multiples of 4 are published.
  const int shift = width - bits;
  const std::uint32_t last = (1u << bits) - 1;
  const auto at = [&](std::uint32_t k) { return value(static_cast<std::int32_t>(k << shift)); };
  // The direction comes from the two ends, since pressure falls as its raw code rises; the search
  // needs `value` monotonic between them.
  const bool rising = at(last) >= at(0);
  const auto reached = [&](std::uint32_t k) { return rising ? at(k) >= target : at(k) <= target; };
  std::uint32_t low = 0;
  std::uint32_t high = last;
  while (low < high) {  // the first code that reaches the target
    const std::uint32_t middle = low + (high - low) / 2;
    if (reached(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  std::uint32_t best = low;
  // The code before the first one reaching the target may lie closer; on a tie the lower code
  // wins.
  if (low > 0 && std::fabs(at(low - 1) - target) <= std::fabs(at(low) - target)) best = low - 1;
  if ((best << shift) == avoid) {
    // At either end both neighbours are the same code, on the one side there is.
    const std::uint32_t below = best > 0 ? best - 1 : best + 1;
    const std::uint32_t above = best < last ? best + 1 : best - 1;
    best = std::fabs(at(below) - target) <= std::fabs(at(above) - target) ? below : above;
  }
  return best << shift;
}

// The 20-bit code of a filtered value, never the skipped marker.
std::uint32_t filteredCode(double value) {
  // Rounded and clamped to 0..0xFFFFF; landing on the skipped marker moves it up by one.
  const auto code = static_cast<std::uint32_t>(std::clamp<long long>(std::llround(value), 0, 0xFFFFF));
  return code == kSkipped20 ? code + 1 : code;
}

}  // namespace

namespace bme280 {

double temperature(const Bme280Calibration& cal, std::int32_t raw, std::int32_t& tFine) {
  const double adc = raw;
  const double var1 = (adc / 16384.0 - cal.t1 / 1024.0) * cal.t2;
  const double delta = adc / 131072.0 - cal.t1 / 8192.0;
  const double var2 = delta * delta * cal.t3;
  // t_fine is truncated toward zero, while the returned degrees keep the unrounded sum.
  tFine = static_cast<std::int32_t>(var1 + var2);
  return (var1 + var2) / 5120.0;
}

double pressure(const Bme280Calibration& cal, std::int32_t raw, std::int32_t tFine) {
  double var1 = tFine / 2.0 - 64000.0;
  double var2 = var1 * var1 * cal.p6 / 32768.0;
  var2 = var2 + var1 * cal.p5 * 2.0;
  var2 = var2 / 4.0 + cal.p4 * 65536.0;
  var1 = (cal.p3 * var1 * var1 / 524288.0 + cal.p2 * var1) / 524288.0;
  var1 = (1.0 + var1 / 32768.0) * cal.p1;
  // Guards the division below against a zero denominator.
  if (var1 == 0.0) return 0;
  // Larger raw codes give lower pressure, which is why nearestCode checks the direction.
  double p = 1048576.0 - raw;
  p = (p - var2 / 4096.0) * 6250.0 / var1;
  var1 = cal.p9 * p * p / 2147483648.0;
  var2 = p * cal.p8 / 32768.0;
  return p + (var1 + var2 + cal.p7) / 16.0;
}

double humidity(const Bme280Calibration& cal, std::int32_t raw, std::int32_t tFine) {
  double h = tFine - 76800.0;
  h = (raw - (cal.h4 * 64.0 + cal.h5 / 16384.0 * h)) *
      (cal.h2 / 65536.0 * (1.0 + cal.h6 / 67108864.0 * h * (1.0 + cal.h3 / 67108864.0 * h)));
  h = h * (1.0 - cal.h1 * h / 524288.0);
  // Clamping makes many codes read 0 or 100 at the ends; nearestCode then takes the first code
  // that reaches the bound.
  return std::clamp(h, 0.0, 100.0);
}

}  // namespace bme280

const Bme280Calibration& Bme280::calibration() { return kCalibration; }

// Example: osrs_t 1 (x1), osrs_p 5 (x16), osrs_h 1 (x1) give 1 + 2 + 32.5 + 2.5 = 38 ms; with
// everything skipped, 1 ms.
double Bme280::measurementMs(unsigned osrsT, unsigned osrsP, unsigned osrsH) {
  double ms = 1;
  if (osrsT != 0) ms += 2.0 * oversampling(osrsT);
  if (osrsP != 0) ms += 2.0 * oversampling(osrsP) + 0.5;
  if (osrsH != 0) ms += 2.0 * oversampling(osrsH) + 0.5;
  return ms;
}

Bme280::Bme280(Conditions conditions, PartContext context) : conditions_(conditions), context_(std::move(context)) {
  // Starts in sleep with every reading at its skipped marker.
  reset();
}

// Leaves conditions_, pointer_ and updatingUntil_ alone; the filtered values are kept, but
// filterStarted_ false makes the next filtered measurement reseed them.
void Bme280::reset() {
  ctrlHum_ = 0;
  ctrlMeas_ = 0;
  config_ = 0;
  osrsH_ = 0;
  mode_ = Mode::Sleep;
  cyclesDone_ = 0;
  rawPressure_ = kSkipped20;
  rawTemperature_ = kSkipped20;
  rawHumidity_ = kSkipped16;
  filterStarted_ = false;
}

std::chrono::nanoseconds Bme280::measurementTime() const {
  // osrs_t is ctrl_meas bits 7..5 and osrs_p bits 4..2; humidity uses the setting latched at the
  // last ctrl_meas write, not ctrlHum_.
  return context_.scaled(measurementMs(ctrlMeas_ >> 5, (ctrlMeas_ >> 2) & 0x07, osrsH_));
}

std::chrono::nanoseconds Bme280::standbyTime() const { return context_.scaled(kStandbyMs[config_ >> 5]); }

void Bme280::measure(double steps) {
  const unsigned osrsT = ctrlMeas_ >> 5;
  const unsigned osrsP = (ctrlMeas_ >> 2) & 0x07;
  const unsigned filter = (config_ >> 2) & 0x07;
  // The filter's coefficient: off, 2, 4, 8, then 16.
  const double coefficient = filter == 0 ? 1 : static_cast<double>(1u << std::min(filter, 4u));
  // The share of the old filtered value left after `steps` updates at unchanged input: coefficient
  // 4 over 2 steps leaves 0.75² = 0.5625, and infinite steps leave 0.
  const double keep = std::pow((coefficient - 1) / coefficient, steps);
  // The first filtered measurement after a reset starts the state at the full-resolution code
  // instead of blending.
  const bool seeded = filterStarted_ && filter != 0;
  std::int32_t tFine = 0;
  const auto celsius = [&tFine](std::int32_t raw) { return bme280::temperature(kCalibration, raw, tFine); };
  // The codes the part would give at full resolution, without the filter.
  const std::uint32_t fullTemperature = nearestCode(celsius, conditions_.celsius, 20, 20, kSkipped20);
  if (osrsT == 0) {
    rawTemperature_ = kSkipped20;
  } else if (filter == 0) {
    rawTemperature_ = nearestCode(celsius, conditions_.celsius, resolutionBits(osrsT, false), 20, kSkipped20);
  } else {
    // Moves toward the full code by the filter's decay, so a step change in the scene shows up
    // over several measurements.
    filteredTemperature_ = seeded ? fullTemperature + (filteredTemperature_ - fullTemperature) * keep
                                  : static_cast<double>(fullTemperature);
    rawTemperature_ = filteredCode(filteredTemperature_);
  }
  // Pressure and humidity are compensated with the t_fine of the temperature
  // the part publishes, as a driver computes them.
  celsius(static_cast<std::int32_t>(osrsT == 0 ? fullTemperature : rawTemperature_));
  const std::int32_t fine = tFine;
  const auto pascals = [fine](std::int32_t raw) { return bme280::pressure(kCalibration, raw, fine); };
  const double wanted = conditions_.hectopascals * 100.0;
  if (osrsP == 0) {
    rawPressure_ = kSkipped20;
  } else if (filter == 0) {
    rawPressure_ = nearestCode(pascals, wanted, resolutionBits(osrsP, false), 20, kSkipped20);
  } else {
    const double full = nearestCode(pascals, wanted, 20, 20, kSkipped20);
    filteredPressure_ = seeded ? full + (filteredPressure_ - full) * keep : full;
    rawPressure_ = filteredCode(filteredPressure_);
  }
  // Only a filtered channel that actually ran starts the filter state.
  if (filter != 0 && (osrsT != 0 || osrsP != 0)) filterStarted_ = true;
  if (osrsH_ == 0) {
    rawHumidity_ = kSkipped16;
  } else {
    const auto percent = [fine](std::int32_t raw) { return bme280::humidity(kCalibration, raw, fine); };
    // Humidity is never filtered and always resolves 16 bits.
    rawHumidity_ = static_cast<std::uint16_t>(nearestCode(percent, conditions_.percent, 16, 16, kSkipped16));
  }
}

void Bme280::advance(Clock::time_point now) {
  const auto measurement = measurementTime();
  // A forced measurement completes once its whole measurement time has passed, with one filter
  // step.
  if (mode_ == Mode::Forced && now >= started_ + measurement) {
    measure(1);
    mode_ = Mode::Sleep;
    ctrlMeas_ &= 0xFC;  // back to sleep, as ctrl_meas then reads
  }
  if (mode_ != Mode::Normal) return;
  const auto period = measurement + standbyTime();
  // Both times scaled to zero: every measurement has already happened, so the filter is treated as
  // settled.
  if (period.count() == 0) {  // no time passes: the part has long settled
    measure(std::numeric_limits<double>::infinity());
    return;
  }
  if (now < started_ + measurement) return;
  // Measurements end at started_ + measurement and then once per period. Example: measurement 8
  // ms, standby 62.5 ms, period 70.5 ms; at 80 ms after start, (80 − 8) / 70.5 rounds down to 1,
  // plus 1 gives 2 done.
  const auto done = static_cast<std::uint64_t>((now - started_ - measurement) / period) + 1;
  if (done > cyclesDone_) {
    // Missed measurements are run as one call whose step count is how many there were, so the
    // filter catches up in one go.
    measure(static_cast<double>(done - cyclesDone_));
    cyclesDone_ = done;
  }
}

bool Bme280::measuring(Clock::time_point now) const {
  const auto measurement = measurementTime();
  if (mode_ == Mode::Forced) return now < started_ + measurement;
  if (mode_ != Mode::Normal) return false;
  const auto period = measurement + standbyTime();
  // Status bit 3 is set in the measuring part of each period: with the numbers above, at 75 ms, 75
  // mod 70.5 = 4.5 < 8, so it is set.
  return period.count() != 0 && (now - started_) % period < measurement;
}

void Bme280::write(std::uint8_t address, std::uint8_t value, Clock::time_point now) {
  switch (address) {
    case kReset:
      // Any value other than the reset word is ignored; a reset raises im_update for the start-up
      // time.
      if (value == kResetWord) {
        reset();
        updatingUntil_ = now + context_.scaled(kStartupMs);
      }
      break;
    case kCtrlHum:
      ctrlHum_ = value & 0x07;
      break;
    case kCtrlMeas: {
      ctrlMeas_ = value;
      // The latch that makes ctrl_hum take effect only now.
      osrsH_ = ctrlHum_;  // ctrl_hum takes effect now
      const unsigned mode = value & 0x03;
      // Mode bits 01 and 10 both select forced mode.
      mode_ = mode == 0 ? Mode::Sleep : mode == 3 ? Mode::Normal : Mode::Forced;
      // Any ctrl_meas write restarts the timing, including a rewrite during normal mode.
      started_ = now;
      cyclesDone_ = 0;
      break;
    }
    case kConfig:
      config_ = value & 0xFD;  // bit 1 is reserved
      // A new standby time or filter: the normal mode's cycle starts again
      // (a forced measurement under way runs to its end).
      if (mode_ == Mode::Normal) {
        started_ = now;
        cyclesDone_ = 0;
      }
      break;
    default:  // read-only or unused
      break;
  }
}

void Bme280::receive(std::span<const std::uint8_t> bytes, bool) {
  if (bytes.empty()) return;
  const auto now = context_.clock->now();
  // Measurements that ended before this write are taken under the old settings.
  advance(now);
  // Register address, data, register address, data ...: writes do not
  // auto-increment.
  pointer_ = bytes[0];
  // Example: F2 01 F4 27 writes 0x01 to ctrl_hum and then 0x27 to ctrl_meas. A lone byte, or a
  // trailing address, only sets the pointer for a later read.
  for (std::size_t i = 1; i < bytes.size(); i += 2) {
    write(pointer_, bytes[i], now);
    if (i + 1 < bytes.size()) pointer_ = bytes[i + 1];
  }
}

std::uint8_t Bme280::registerAt(std::uint8_t address, Clock::time_point now) const {
  // 0x88..0xA1 (26 bytes) and 0xE1..0xE7 (7 bytes) come from the precomputed tables.
  if (address >= kCalibrationLow && address < kCalibrationLow + kLowCalibration.size()) {
    return kLowCalibration[address - kCalibrationLow];
  }
  if (address >= kCalibrationHigh && address < kCalibrationHigh + kHighCalibration.size()) {
    return kHighCalibration[address - kCalibrationHigh];
  }
  switch (address) {
    case kId:
      return kChipId;
    case kCtrlHum:
      return ctrlHum_;
    case kStatus:
      return static_cast<std::uint8_t>((measuring(now) ? kMeasuringBit : 0) |
                                       (now < updatingUntil_ ? kImUpdateBit : 0));
    case kCtrlMeas:
      return ctrlMeas_;
    case kConfig:
      return config_;
    case kPressure:
      // 20 bits go out as bits 19..12, then 11..4, then 3..0 in the top nibble: the marker 0x80000
      // reads 0x80, 0x00, 0x00.
      return static_cast<std::uint8_t>(rawPressure_ >> 12);
    case kPressure + 1:
      return static_cast<std::uint8_t>((rawPressure_ >> 4) & 0xFF);
    case kPressure + 2:
      return static_cast<std::uint8_t>((rawPressure_ & 0x0F) << 4);
    case kTemperature:
      return static_cast<std::uint8_t>(rawTemperature_ >> 12);
    case kTemperature + 1:
      return static_cast<std::uint8_t>((rawTemperature_ >> 4) & 0xFF);
    case kTemperature + 2:
      return static_cast<std::uint8_t>((rawTemperature_ & 0x0F) << 4);
    case kHumidity:
      return static_cast<std::uint8_t>(rawHumidity_ >> 8);
    case kHumidity + 1:
      return static_cast<std::uint8_t>(rawHumidity_ & 0xFF);
    default:  // the reset register and unused addresses
      return 0;
  }
}

void Bme280::transmit(std::span<std::uint8_t> out, bool) {
  const auto now = context_.clock->now();
  advance(now);
  // pointer_ is 8 bits, so it wraps 0xFF to 0x00; one advance() and one `now` serve the whole
  // burst, so it sees a single measurement. The pointer stays past the last byte read.
  for (std::uint8_t& byte : out) byte = registerAt(pointer_++, now);
}

bool Bme280::setLive(const ParamSet& values, std::string&) {
  // What was measured so far was measured under the old conditions.
  advance(context_.clock->now());
  if (values.has("temperature")) conditions_.celsius = values.real("temperature");
  if (values.has("pressure")) conditions_.hectopascals = values.real("pressure");
  if (values.has("humidity")) conditions_.percent = values.real("humidity");
  return true;
}

namespace {

// Registered from a static initializer; the factory passes the three real parameters in the order
// of Conditions' fields.
[[maybe_unused]] const bool kRegistered = registerPartModel({
    .bus = BusKind::I2c,
    .kind = "bme280",
    .title = "BME280",
    .summary = "BME280 humidity, pressure and temperature sensor: calibration, forced and normal modes, "
               "oversampling, IIR filter, the datasheet's measurement times",
    .params = {{.name = "temperature",
                .type = ParamType::Real,
                .low = -40,
                .high = 85,
                .fallback = "25",
                .live = true,
                .unit = "degrees C",
                .doc = "the temperature it measures"},
               {.name = "pressure",
                .type = ParamType::Real,
                .low = 300,
                .high = 1100,
                .fallback = "1013.25",
                .live = true,
                .unit = "hPa",
                .doc = "the air pressure it measures"},
               {.name = "humidity",
                .type = ParamType::Real,
                .low = 0,
                .high = 100,
                .fallback = "50",
                .live = true,
                .unit = "%RH",
                .doc = "the relative humidity it measures"}},
    .makeI2c =
        [](const ParamSet& p, const PartContext& context) {
          return std::make_unique<Bme280>(
              Bme280::Conditions{p.real("temperature"), p.real("pressure"), p.real("humidity")}, context);
        },
});

}  // namespace

}  // namespace vadapter
