// Reading a fuzzer's input as a stream of decisions and byte runs. Every run
// handed out is copied into a buffer of exactly its own size, so that code
// reading one byte too far is caught by AddressSanitizer instead of landing
// in the rest of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzzing {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  // One byte (0 once the input is used up).
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }

  // The next `count` bytes (fewer if the input ends), in an exact-size copy.
  std::vector<std::uint8_t> take(std::size_t count) {
    if (count > rest_.size()) count = rest_.size();
    std::vector<std::uint8_t> run(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(count));
    rest_ = rest_.subspan(count);
    return run;
  }
  std::vector<std::uint8_t> takeRest() { return take(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace fuzzing
