// A clock that stands still until a test moves it: the device models' busy
// times are checked against it to the nanosecond, whatever the machine's load.
#pragma once

#include <chrono>
#include <memory>

#include "sim/adapter/part.h"

namespace vadapter {

class ManualClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  time_point now_{std::chrono::seconds(1)};
};

// A clock for a model, and the context that hands it over.
struct ManualTime {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  PartContext context(double timeScale = 1.0) const { return PartContext{clock, timeScale}; }
};

}  // namespace vadapter
