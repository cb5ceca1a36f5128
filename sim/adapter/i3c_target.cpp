#include "sim/adapter/i3c_target.h"

namespace vadapter {

void I3cTarget::write(std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data) {
  if (!subaddress.empty()) pointer = subaddress[0];
  for (const std::uint8_t byte : data) memory[pointer++] = byte;
}

std::vector<std::uint8_t> I3cTarget::read(std::span<const std::uint8_t> subaddress, std::size_t length) {
  if (!subaddress.empty()) pointer = subaddress[0];
  std::vector<std::uint8_t> out(length);
  for (std::uint8_t& byte : out) byte = memory[pointer++];
  return out;
}

}  // namespace vadapter
