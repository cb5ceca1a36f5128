// Shared shape of the frame golden tests: a named builder call and the exact
// bytes it must produce, checked in a loop so each family test is a table.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "protocol/records.h"

namespace velmo::testing {

struct GoldenFrame {
  std::string name;
  std::function<std::optional<ByteBuffer>()> build;
  ByteBuffer expected;
};

inline void expectGoldenFrames(const std::vector<GoldenFrame>& cases) {
  for (const GoldenFrame& golden : cases) {
    SCOPED_TRACE(golden.name);
    const std::optional<ByteBuffer> frame = golden.build();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, golden.expected);
  }
}

// A builder call that must be refused (nullopt) next to the accepted call
// just inside the limit, so every boundary is pinned from both sides.
struct LimitCase {
  std::string name;
  std::function<std::optional<ByteBuffer>()> atLimit;
  std::function<std::optional<ByteBuffer>()> overLimit;
};

inline void expectLimits(const std::vector<LimitCase>& cases) {
  for (const LimitCase& limit : cases) {
    SCOPED_TRACE(limit.name);
    EXPECT_TRUE(limit.atLimit().has_value());
    EXPECT_FALSE(limit.overLimit().has_value());
  }
}

// `count` bytes 0, 1, 2, ... wrapping at 256: recognisable in a frame dump.
inline ByteBuffer countingBytes(std::size_t count) {
  ByteBuffer bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

inline ByteBuffer concat(ByteBuffer head, std::span<const std::uint8_t> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A target whose every field differs, and its 16-byte wire entry.
inline I3cTargetInfo sampleI3cTarget() {
  I3cTargetInfo target;
  target.staticAddress = 0x50;
  target.dynamicAddress = 0x08;
  target.pid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  target.bcr = 0x07;
  target.dcr = 0xC5;
  target.mwl = 0x0400;
  target.mrl = 0x0102;
  target.maxIbiPayloadLength = 0x20;
  target.configuration = 0x03;
  return target;
}

inline const ByteBuffer kSampleI3cTargetEntry{0x50, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                              0x07, 0xC5, 0x00, 0x04, 0x02, 0x01, 0x20, 0x03};

}  // namespace velmo::testing
