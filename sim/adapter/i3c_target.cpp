/*
 * Carries private transfers to the device model: a write joins subaddress and data into one stream
 * for receive(), and a read sends its subaddress that way first.
 */
#include "sim/adapter/i3c_target.h"

namespace vadapter {

void I3cTarget::write(std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data) {
  if (device == nullptr || subaddress.size() + data.size() == 0) return;
  std::vector<std::uint8_t> stream(subaddress.begin(), subaddress.end());
  stream.insert(stream.end(), data.begin(), data.end());
  device->receive(stream);
}

std::vector<std::uint8_t> I3cTarget::read(std::span<const std::uint8_t> subaddress, std::size_t length) {
  write(subaddress, {});
  // Zero-filled, so a target without a device reads zeros.
  std::vector<std::uint8_t> out(length);
  if (device != nullptr) device->transmit(out);
  return out;
}

}  // namespace vadapter
