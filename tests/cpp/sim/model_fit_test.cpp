// What the model table has to carry for parts beyond memories: a sensor-
// and-display kind of part with registers, a measurement that takes time
// (a status bit while it runs) and a framebuffer the control API reads,
// registered here, in a unit of its own, the way a model of the simulator
// is; then driven through the firmware by its scene line alone.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "sim/adapter/firmware.h"
#include "sim/adapter/part_registry.h"
#include "tests/cpp/sim/manual_clock.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace cmd = velmo::cmd;

// Registers: 0xF3 status (bit 3: measuring), 0xF4 control (writing 1 starts
// a measurement), 0xFA the result (ready when the measurement ends), 0x40
// the framebuffer (data written there fills it from its start).
class ToyPart final : public I2cTarget {
 public:
  ToyPart(double conversionMs, std::uint8_t value, PartContext context)
      : clock_(context.clock), conversion_(context.scaled(conversionMs)), value_(value) {}

  void receive(std::span<const std::uint8_t> bytes, bool) override {
    if (bytes.empty()) return;
    pointer_ = bytes[0];
    const auto data = bytes.subspan(1);
    if (pointer_ == 0xF4 && !data.empty() && data[0] == 1) {
      doneAt_ = clock_->now() + conversion_;
      result_ = value_;
    }
    if (pointer_ == 0x40) {
      for (std::size_t i = 0; i < data.size() && i < framebuffer_.size(); ++i) framebuffer_[i] = data[i];
    }
  }
  void transmit(std::span<std::uint8_t> out, bool) override {
    const bool measuring = clock_->now() < doneAt_;
    for (std::uint8_t& byte : out) {
      byte = pointer_ == 0xF3   ? static_cast<std::uint8_t>(measuring ? 0x08 : 0x00)
             : pointer_ == 0xFA ? (measuring ? std::uint8_t{0} : result_)
                                : std::uint8_t{0xFF};
    }
  }
  std::string kind() const override { return "toy part"; }
  bool readState(std::string_view name, std::vector<std::uint8_t>& out) const override {
    if (name != "framebuffer") return false;
    out.assign(framebuffer_.begin(), framebuffer_.end());
    return true;
  }
  bool setLive(const ParamSet& values, std::string&) override {
    if (values.has("value")) value_ = static_cast<std::uint8_t>(values.integer("value"));
    return true;
  }

 private:
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds conversion_;
  std::uint8_t value_;
  std::uint8_t pointer_ = 0;
  std::uint8_t result_ = 0;
  Clock::time_point doneAt_{};
  std::array<std::uint8_t, 16> framebuffer_{};
};

[[maybe_unused]] const bool kRegistered = registerPartModel({
    .bus = BusKind::I2c,
    .kind = "toy",
    .title = "toy part",
    .summary = "a sensor with a timed measurement and a small framebuffer",
    .params = {{.name = "conversion_ms", .type = ParamType::Real, .low = 0, .high = 100, .fallback = "10"},
               {.name = "value", .low = 0, .high = 255, .fallback = "42", .live = true}},
    .state = {{.name = "framebuffer", .doc = "16 bytes"}},
    .makeI2c =
        [](const ParamSet& p, const PartContext& context) {
          return std::make_unique<ToyPart>(p.real("conversion_ms"), static_cast<std::uint8_t>(p.integer("value")),
                                           context);
        },
});

Bytes request(velmo::Command command, const Bytes& payload) {
  Bytes frame;
  frame.reserve(4 + payload.size());
  velmo::wire::putU16(frame, 7);
  frame.push_back(command.code);
  frame.push_back(command.group);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes i2c(std::uint8_t reg, std::uint16_t length, const Bytes& data = {}) {
  Bytes payload{0};
  velmo::wire::putU16(payload, length);
  payload.push_back(0x3C);
  payload.push_back(1);
  velmo::wire::putU32(payload, reg);
  payload.push_back(0);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

TEST(ModelFit, TimedMeasurementFramebufferAndLiveValueThroughTheTableAlone) {
  ManualTime time;
  SceneSpec scene;
  std::string error;
  ASSERT_TRUE(parseScene("i2c.toy bus=0 address=0x3c conversion_ms=10", scene, error)) << error;
  Firmware firmware(scene, time.clock);
  const auto read = [&](std::uint8_t reg) {
    const Bytes frame = firmware.process(request(cmd::I2C_READ, i2c(reg, 1))).frames.at(0);
    return frame.at(9);
  };
  firmware.process(request(cmd::I2C_CONTROLLER_INIT, {0, 0xA0, 0x86, 0x01, 0x00, 5}));
  firmware.process(request(cmd::I2C_WRITE, i2c(0xF4, 1, {1})));
  EXPECT_EQ(read(0xF3), 0x08);  // measuring
  time.clock->advance(std::chrono::milliseconds(10));
  EXPECT_EQ(read(0xF3), 0x00);
  EXPECT_EQ(read(0xFA), 42);
  ASSERT_EQ(firmware.setPart("i2c bus=0 address=0x3c value=7", error), ControlError::None) << error;
  firmware.process(request(cmd::I2C_WRITE, i2c(0xF4, 1, {1})));
  time.clock->advance(std::chrono::milliseconds(10));
  EXPECT_EQ(read(0xFA), 7);
  firmware.process(request(cmd::I2C_WRITE, i2c(0x40, 3, {0xAA, 0xBB, 0xCC})));
  Bytes framebuffer;
  ASSERT_EQ(firmware.partState("i2c bus=0 address=0x3c", "framebuffer", framebuffer, error), ControlError::None);
  EXPECT_EQ(Bytes(framebuffer.begin(), framebuffer.begin() + 4), (Bytes{0xAA, 0xBB, 0xCC, 0x00}));
  EXPECT_NE(partModelsJson().find("\"kind\":\"toy\""), std::string::npos);
}

}  // namespace
}  // namespace vadapter
