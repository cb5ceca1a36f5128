// What every device model on the virtual adapter's buses shares: the clock it
// keeps time by, the scene's time scale, and the named state the control API
// reads ("memory", "framebuffer") or changes (a sensor's temperature).
//
// Model time is the steady clock: real time passes while a part is busy (an
// EEPROM write cycle, a flash erase), so a host that asks too early gets what
// the part gives then. The scene's time_scale shortens (or, at 0, removes)
// every duration a part takes. Tests replace the clock with one they step.
// Errors: none thrown; state and changes a part does not know are refused
// with false. Threading: parts are called under the adapter's lock only; a
// clock may be shared by the parts of several adapters (now() is const).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vadapter {

class ParamSet;

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The clock every adapter uses unless told otherwise.
inline std::shared_ptr<const Clock> steadyClock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

// What a model is built with besides its parameters.
struct PartContext {
  std::shared_ptr<const Clock> clock = steadyClock();
  double timeScale = 1.0;  // every duration of a part is multiplied by it

  // `milliseconds` of the part's datasheet, as the scene scales them.
  std::chrono::nanoseconds scaled(double milliseconds) const {
    const double ns = milliseconds * timeScale * 1e6;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::isfinite(ns) && ns > 0 ? std::llround(ns) : 0));
  }
};

class Part {
 public:
  virtual ~Part() = default;
  // What the part is, for messages and listings ("24xx EEPROM", "LM75").
  virtual std::string kind() const = 0;
  // Named state for the control API (the model's table lists the names);
  // false for a name the part does not have.
  virtual bool readState(std::string_view /*name*/, std::vector<std::uint8_t>& /*out*/) const { return false; }
  // Takes new values of the parameters its table marks live (checked
  // against the table before); false with the reason when it cannot.
  virtual bool setLive(const ParamSet& /*values*/, std::string& error) {
    error = "has nothing to change";
    return false;
  }
};

}  // namespace vadapter
