/*
 * Models the flash's instruction set over a byte array. The constructor rounds the size up to
 * whole sectors, all 0xFF, so a sector erase always stays inside the memory. Each transfer takes
 * the first MOSI byte as the instruction and answers in a MISO buffer that starts as all 0xFF.
 * Besides the memory, the write-enable latch is the only state carried between transfers; program
 * and erase use it up, so the host sends 0x06 before each one.
 */
#include "sim/adapter/nor_flash.h"

#include <algorithm>

namespace vadapter {

namespace {
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus = 0x05;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kSectorErase = 0x20;
constexpr std::uint8_t kJedecId = 0x9F;
constexpr std::uint8_t kChipErase = 0xC7;
// Data of a read or program starts at this index, after the instruction and three address bytes.
constexpr std::size_t kAddressEnd = 4;  // instruction + 24-bit address
}  // namespace

// Whole sectors only, so that an erase never reaches past the memory.
NorFlash::NorFlash(std::size_t size, std::array<std::uint8_t, 3> jedecId)
    : memory_(std::max<std::size_t>((size + kSectorSize - 1) / kSectorSize * kSectorSize, kSectorSize), 0xFF),
      jedecId_(jedecId) {}

void NorFlash::load(std::size_t offset, std::span<const std::uint8_t> data) {
  // Bytes that would land past the end of the memory are dropped, and an offset at or beyond the
  // size copies nothing.
  for (std::size_t i = 0; i < data.size() && offset + i < memory_.size(); ++i) memory_[offset + i] = data[i];
}

std::size_t NorFlash::address(std::span<const std::uint8_t> mosi) const {
  std::size_t value = 0;
  // Bytes 1 to 3 form a big-endian address, a missing byte counting as 0; with 64 KiB of memory,
  // 01 02 03 gives 0x010203 % 0x10000 = 0x0203.
  for (std::size_t i = 1; i < kAddressEnd; ++i) value = (value << 8) | (i < mosi.size() ? mosi[i] : 0);
  return value % memory_.size();
}

std::vector<std::uint8_t> NorFlash::transfer(std::span<const std::uint8_t> mosi, std::size_t length) {
  std::vector<std::uint8_t> miso(length, 0xFF);
  if (mosi.empty() || length == 0) return miso;
  const std::uint8_t instruction = mosi[0];
  switch (instruction) {
    case kJedecId:
      // Byte 0 is shifted out while the instruction comes in, so the three id bytes occupy indices
      // 1 to 3 and anything later stays 0xFF.
      for (std::size_t i = 1; i < length; ++i) miso[i] = i <= jedecId_.size() ? jedecId_[i - 1] : 0xFF;
      break;
    case kReadStatus:
      for (std::size_t i = 1; i < length; ++i) miso[i] = status();
      break;
    case kWriteEnable:
      writeEnabled_ = true;
      break;
    case kWriteDisable:
      writeEnabled_ = false;
      break;
    case kRead:
      // Needs the full address and at least one data byte; otherwise every byte stays 0xFF.
      if (length > kAddressEnd && mosi.size() >= kAddressEnd) {
        std::size_t at = address(mosi);
        for (std::size_t i = kAddressEnd; i < length; ++i) {
          miso[i] = memory_[at];
          // A sequential read runs past the last byte into address 0.
          if (++at == memory_.size()) at = 0;
        }
      }
      break;
    case kPageProgram:
      // An instruction cut short before its address is ignored, and does
      // not use up the write enable.
      if (writeEnabled_ && mosi.size() >= kAddressEnd) {
        const std::size_t at = address(mosi);
        // Data wraps inside the addressed page: at 0x1FE, four bytes go to 0x1FE, 0x1FF, 0x100 and
        // 0x101.
        const std::size_t pageStart = at - at % kPageSize;
        std::size_t offset = at - pageStart;
        for (std::size_t i = kAddressEnd; i < mosi.size() && i < length; ++i) {
          memory_[pageStart + offset] &= mosi[i];  // programming only clears bits
          offset = (offset + 1) % kPageSize;
        }
        writeEnabled_ = false;
      }
      break;
    case kSectorErase:
      if (writeEnabled_ && mosi.size() >= kAddressEnd) {
        // Aligns down to the sector, so 0x1234 erases 0x1000 to 0x1FFF.
        const std::size_t start = address(mosi) - address(mosi) % kSectorSize;
        std::fill_n(memory_.begin() + static_cast<std::ptrdiff_t>(start), kSectorSize, 0xFF);
        writeEnabled_ = false;
      }
      break;
    case kChipErase:
      // Takes no address, so a bare 0xC7 after write enable is enough.
      if (writeEnabled_) {
        std::fill(memory_.begin(), memory_.end(), 0xFF);
        writeEnabled_ = false;
      }
      break;
    default:
      break;
  }
  return miso;
}

}  // namespace vadapter
