// A 24xx-style serial EEPROM (24C02, 24C256 and their kin): an address
// pointer of one or two bytes, page writes that wrap to the start of the
// page instead of spilling into the next one, sequential reads that roll
// over from the last byte to the first, and the internal write cycle.
//
// As the datasheets have it, the bytes of a write are only latched; the
// write cycle (tWR, typically 5 ms) starts at a STOP that comes right after
// a data byte. A write ended by a repeated START, or by a STOP right after
// the memory address, programs nothing: it only moves the address pointer
// (a random read's "dummy write"). During the write cycle the part does not
// acknowledge its address, which is what drivers poll for.
// Errors: none. Threading: see I2cTarget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/adapter/i2c_target.h"

namespace vadapter {

class Eeprom24xx final : public I2cTarget {
 public:
  // size and pageSize in bytes (pageSize divides size); addressBytes 1 or 2;
  // writeCycleMs is tWR before the context's time scale. Unwritten memory
  // reads 0xFF, as an erased part does.
  Eeprom24xx(std::size_t size, std::size_t pageSize, unsigned addressBytes, double writeCycleMs = 0,
             PartContext context = {});

  bool acknowledges() override;
  void receive(std::span<const std::uint8_t> bytes, bool stop) override;
  void transmit(std::span<std::uint8_t> out, bool stop) override;
  std::string kind() const override { return "24xx EEPROM"; }
  bool readState(std::string_view name, std::vector<std::uint8_t>& out) const override;

  // Direct access for scenes and tests (no page wrap, no pointer change).
  void load(std::size_t offset, std::span<const std::uint8_t> data);
  const std::vector<std::uint8_t>& memory() const { return memory_; }
  std::size_t pointer() const { return pointer_; }

 private:
  std::vector<std::uint8_t> memory_;
  std::size_t pageSize_;
  unsigned addressBytes_;
  std::size_t pointer_ = 0;
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds writeCycle_;
  Clock::time_point busyUntil_{};
};

}  // namespace vadapter
