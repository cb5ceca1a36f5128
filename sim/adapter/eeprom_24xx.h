// A 24xx-style serial EEPROM: an address pointer of one or two bytes, page
// writes that wrap to the start of the page instead of spilling into the next
// one, and sequential reads that roll over from the last byte to the first.
// Errors: none. Threading: see I2cTarget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/adapter/i2c_target.h"

namespace vadapter {

class Eeprom24xx final : public I2cTarget {
 public:
  // size and pageSize in bytes (pageSize divides size); addressBytes 1 or 2.
  // Unwritten memory reads 0xFF, as an erased part does.
  Eeprom24xx(std::size_t size, std::size_t pageSize, unsigned addressBytes);

  void receive(std::span<const std::uint8_t> bytes) override;
  void transmit(std::span<std::uint8_t> out) override;
  std::string kind() const override { return "24xx EEPROM"; }

  // Direct access for scenes and tests (no page wrap, no pointer change).
  void load(std::size_t offset, std::span<const std::uint8_t> data);
  const std::vector<std::uint8_t>& memory() const { return memory_; }
  std::size_t pointer() const { return pointer_; }

 private:
  std::vector<std::uint8_t> memory_;
  std::size_t pageSize_;
  unsigned addressBytes_;
  std::size_t pointer_ = 0;
};

}  // namespace vadapter
