// Byte buffers and the two integer types every frame starts with.
// Errors: none (plain types). Threading: plain values, no shared state.
#pragma once

#include <cstdint>
#include <vector>

namespace velmo {

// An owned, growable byte sequence: every frame, packet, payload and byte result.
using ByteBuffer = std::vector<std::uint8_t>;

// Carried in bytes 0-1 of every request and echoed by its response.
using TransactionId = std::uint16_t;

// Command group times 256 plus command code: bytes 2-3 of a frame read little-endian.
using CommandId = std::uint16_t;

}  // namespace velmo
