/*
 * Models an I3C target with 256 bytes of memory behind a one-byte pointer, and registers it as the
 * I3C "target" part model. A private write's first byte sets the pointer and the remaining bytes
 * are stored from there. Reads continue from the pointer. The "memory" state returns all 256
 * bytes.
 */
#include "sim/adapter/models/i3c_memory.h"

#include <algorithm>

#include "sim/adapter/part_registry.h"

namespace vadapter {

I3cMemory::I3cMemory(std::span<const std::uint8_t> contents) {
  // Copies at most 256 bytes: longer contents are cut off, and shorter contents leave the rest at
  // the zeroed default.
  std::copy_n(contents.begin(), std::min(contents.size(), memory.size()), memory.begin());
}

void I3cMemory::receive(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // A write with no bytes leaves the pointer alone; a write of the pointer byte alone only moves
  // it, so a following read starts there.
  pointer = bytes[0];
  // The pointer is a uint8_t, so it wraps 255 to 0 and can never index past the array: writing
  // {0xFF, a, b} stores a at 255 and b at 0.
  for (const std::uint8_t byte : bytes.subspan(1)) memory[pointer++] = byte;
}

void I3cMemory::transmit(std::span<std::uint8_t> out) {
  // Reads share the same wrapping pointer as writes: three bytes read from pointer 254 come from
  // 254, 255 and 0.
  for (std::uint8_t& byte : out) byte = memory[pointer++];
}

bool I3cMemory::readState(std::string_view name, std::vector<std::uint8_t>& out) const {
  // Only the "memory" name is known; any other name leaves `out` untouched and returns false.
  if (name != "memory") return false;
  out.assign(memory.begin(), memory.end());
  return true;
}

namespace {

// Also what a target that hot-joins the bus is.
[[maybe_unused]] const bool kRegistered = registerPartModel({
    .bus = BusKind::I3c,
    .kind = "target",
    .title = "I3C target",
    .summary = "I3C target with 256 bytes of memory behind a register pointer (the first byte of a write)",
    .params = {{.name = "memory",
                .type = ParamType::Bytes,
                .low = 0,
                .high = 256,
                .doc = "initial memory from 0 (the rest reads 0)"}},
    .state = {{.name = "memory", .doc = "the 256 bytes"}},
    .makeI3c = [](const ParamSet& p, const PartContext&) { return std::make_unique<I3cMemory>(p.bytes("memory")); },
});

}  // namespace

}  // namespace vadapter
