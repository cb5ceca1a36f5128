// The plain I3C target: a register pointer in front of 256 bytes.
#include "sim/adapter/models/i3c_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/adapter/i3c_target.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh target with its own I3cMemory behind it, so no pointer or memory state
// carries over between tests.
I3cTarget targetWithMemory() {
  I3cTarget target;
  target.device = std::make_unique<I3cMemory>();
  return target;
}

// However a controller splits its bytes between subaddress and data, the
// target sees the same stream: the first byte is its register pointer.
struct StreamSplit {
  Bytes subaddress;
  Bytes data;
};

class I3cTargetStream : public ::testing::TestWithParam<StreamSplit> {};

TEST_P(I3cTargetStream, FirstByteIsThePointerWhateverTheSplit) {
  I3cTarget target = targetWithMemory();
  target.write(GetParam().subaddress, GetParam().data);
  // The read sets the pointer to 0x0F, one below the write. The four bytes show untouched 0x0F,
  // both written bytes, and untouched 0x12, zero as memory starts cleared.
  EXPECT_EQ(target.read(Bytes{0x0F}, 4), (Bytes{0x00, 0xAA, 0xBB, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Cases, I3cTargetStream,
                         ::testing::Values(StreamSplit{{}, {0x10, 0xAA, 0xBB}}, StreamSplit{{0x10}, {0xAA, 0xBB}},
                                           StreamSplit{{0x10, 0xAA}, {0xBB}}, StreamSplit{{0x10, 0xAA, 0xBB}, {}}));

TEST(I3cTarget, EmptyWriteKeepsThePointer) {
  I3cTarget target = targetWithMemory();
  target.write(Bytes{0x20}, {});
  target.write({}, {});
  // Memory is set directly after both writes, so 0x77 comes back only if the empty write left the
  // pointer at 0x20.
  static_cast<I3cMemory&>(*target.device).memory[0x20] = 0x77;
  EXPECT_EQ(target.read({}, 1), Bytes{0x77});
}

TEST(I3cTarget, SubaddressSetsThePointerAndMemoryWraps) {
  I3cTarget target = targetWithMemory();
  target.write(Bytes{0xFE}, Bytes{1, 2, 3});
  // Three bytes from 0xFE land at 0xFE, 0xFF and 0x00. Reading from 0xFF gives 2, then wraps to 3.
  EXPECT_EQ(target.read(Bytes{0xFF}, 2), (Bytes{2, 3}));
  // A read with no subaddress continues from where the last read stopped, at 0x01.
  EXPECT_EQ(target.read(Bytes{}, 1), Bytes{static_cast<I3cMemory&>(*target.device).memory[1]});
}

TEST(I3cTarget, WithoutADeviceWritesVanishAndReadsAreZero) {
  I3cTarget target;
  target.write(Bytes{0x10}, Bytes{1});
  EXPECT_EQ(target.read(Bytes{0x10}, 2), (Bytes{0, 0}));
}

TEST(I3cMemory, StartsWithItsContents) {
  I3cMemory memory(Bytes{1, 2, 3});
  Bytes state;
  ASSERT_TRUE(memory.readState("memory", state));
  // The memory is always 256 bytes; the given contents fill it from the start, and the rest is
  // zero.
  ASSERT_EQ(state.size(), 256u);
  EXPECT_EQ(Bytes(state.begin(), state.begin() + 4), (Bytes{1, 2, 3, 0}));
}

}  // namespace
}  // namespace vadapter
