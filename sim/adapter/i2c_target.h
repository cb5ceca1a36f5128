// A device attached to one of the virtual adapter's I2C buses, seen at the
// level of bus transactions: after its address was acknowledged, a write
// transaction delivers bytes to it and a read transaction takes bytes from it.
// Errors: devices never fail a transaction (they always acknowledge).
// Threading: called under the adapter's lock only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vadapter {

class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // One write transaction: the bytes after the address byte.
  virtual void receive(std::span<const std::uint8_t> bytes) = 0;
  // One read transaction: fills `out` with the bytes the device shifts out.
  virtual void transmit(std::span<std::uint8_t> out) = 0;
  // Short name for listings ("24xx EEPROM", "LM75").
  virtual std::string kind() const = 0;
};

}  // namespace vadapter
