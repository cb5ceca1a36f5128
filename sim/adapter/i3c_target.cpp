#include "sim/adapter/i3c_target.h"

namespace vadapter {

void I3cTarget::write(std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data) {
  bool first = true;
  for (const auto part : {subaddress, data}) {
    for (const std::uint8_t byte : part) {
      if (first) {
        pointer = byte;
        first = false;
      } else {
        memory[pointer++] = byte;
      }
    }
  }
}

std::vector<std::uint8_t> I3cTarget::read(std::span<const std::uint8_t> subaddress, std::size_t length) {
  write(subaddress, {});
  std::vector<std::uint8_t> out(length);
  for (std::uint8_t& byte : out) byte = memory[pointer++];
  return out;
}

}  // namespace vadapter
