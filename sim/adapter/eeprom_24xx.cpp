#include "sim/adapter/eeprom_24xx.h"

#include <algorithm>

namespace vadapter {

Eeprom24xx::Eeprom24xx(std::size_t size, std::size_t pageSize, unsigned addressBytes)
    : memory_(std::max<std::size_t>(size, 1), 0xFF),
      pageSize_(std::clamp<std::size_t>(pageSize, 1, memory_.size())),
      addressBytes_(addressBytes == 1 ? 1 : 2) {}

void Eeprom24xx::receive(std::span<const std::uint8_t> bytes) {
  // The first bytes set the address pointer (most significant first); a
  // transaction that stops early leaves the pointer as it was.
  if (bytes.size() < addressBytes_) return;
  std::size_t address = 0;
  for (unsigned i = 0; i < addressBytes_; ++i) address = (address << 8) | bytes[i];
  pointer_ = address % memory_.size();
  // Data bytes land in the page of the pointer; at the page end the internal
  // counter wraps to the page start, overwriting what was written there.
  const std::size_t pageStart = pointer_ - pointer_ % pageSize_;
  std::size_t offset = pointer_ - pageStart;
  for (const std::uint8_t byte : bytes.subspan(addressBytes_)) {
    memory_[pageStart + offset] = byte;
    if (++offset == pageSize_) offset = 0;
  }
  if (bytes.size() > addressBytes_) pointer_ = pageStart + offset;
}

void Eeprom24xx::transmit(std::span<std::uint8_t> out) {
  // Sequential read: the counter rolls over from the last address to 0.
  for (std::uint8_t& byte : out) {
    byte = memory_[pointer_];
    if (++pointer_ == memory_.size()) pointer_ = 0;
  }
}

void Eeprom24xx::load(std::size_t offset, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size() && offset + i < memory_.size(); ++i) memory_[offset + i] = data[i];
}

}  // namespace vadapter
