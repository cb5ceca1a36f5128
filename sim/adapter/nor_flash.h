// A 25-series SPI NOR flash on one chip select. One transfer is one
// chip-select assertion: the first byte shifted in is the instruction.
// Instructions: 0x9F JEDEC id, 0x03 read, 0x06/0x04 write enable/disable,
// 0x05 read status (bit 0 WIP, bit 1 WEL), 0x02 page program (needs WEL; can
// only clear bits; wraps inside its 256-byte page), 0x20 4 KiB sector erase
// and 0xC7 chip erase (need WEL; set bytes to 0xFF). Addresses are 24-bit.
// Program and erase complete at once, so WIP reads 0 by the next transfer.
// Errors: none; unknown instructions shift out 0xFF. Threading: adapter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vadapter {

class NorFlash {
 public:
  static constexpr std::size_t kPageSize = 256;
  static constexpr std::size_t kSectorSize = 4096;

  NorFlash(std::size_t size, std::array<std::uint8_t, 3> jedecId);

  // Full duplex: `mosi` holds what the controller shifts out (padded with
  // 0x00 up to `length` by the caller's bus); returns `length` bytes shifted in.
  std::vector<std::uint8_t> transfer(std::span<const std::uint8_t> mosi, std::size_t length);

  const std::vector<std::uint8_t>& memory() const { return memory_; }
  void load(std::size_t offset, std::span<const std::uint8_t> data);
  bool writeEnabled() const { return writeEnabled_; }

 private:
  std::uint8_t status() const { return writeEnabled_ ? 0x02 : 0x00; }
  std::size_t address(std::span<const std::uint8_t> mosi) const;

  std::vector<std::uint8_t> memory_;
  std::array<std::uint8_t, 3> jedecId_;
  bool writeEnabled_ = false;
};

}  // namespace vadapter
