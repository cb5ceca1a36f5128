// The floor design of a blocking call over HID with a reader thread: the
// least such a design does per round trip, as a reference for the benchmarks
// and the instruction counts. The caller writes one output report
// (hid_write); a reader thread waiting in hid_read_timeout takes the answer
// and wakes the caller once (one mutex, one condition variable).
//
// Everything else a link needs is left out on purpose: frames of one report
// only, no transaction table, no notifications, no timeout on the caller's
// wait, no reconnect. It is a yardstick, not a link to use.
//
// Errors: roundTrip returns false when the write fails or the answer is not
// the one asked for. Threading: one caller at a time; the reader thread is
// started by the constructor and joined by the destructor (which waits up to
// one read slice).
#pragma once

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class FloorLink {
 public:
  FloorLink(const std::string& path, std::size_t reportSize)
      : handle_(hid_open_path(path.c_str())), reportSize_(reportSize), output_(reportSize + 1), input_(reportSize) {
    if (handle_ != nullptr) reader_ = std::thread([this] { read(); });
  }

  ~FloorLink() {
    running_ = false;
    if (reader_.joinable()) reader_.join();
    if (handle_ != nullptr) hid_close(handle_);
  }

  FloorLink(const FloorLink&) = delete;
  FloorLink& operator=(const FloorLink&) = delete;

  bool connected() const { return handle_ != nullptr; }

  // Sends `frame` (transaction id in its first two bytes; it must fit one
  // report) and waits for the answer. True when the answer carries the same
  // transaction id and a zero status.
  bool roundTrip(std::span<const std::uint8_t> frame) {
    // Report id 0, the packet header (first and last packet, payload length),
    // the frame, zero fill.
    std::fill(output_.begin(), output_.end(), 0);
    const auto header = static_cast<std::uint16_t>((frame.size() << 2) | 0x3);
    output_[1] = static_cast<std::uint8_t>(header & 0xFF);
    output_[2] = static_cast<std::uint8_t>(header >> 8);
    std::copy(frame.begin(), frame.end(), output_.begin() + 3);
    if (hid_write(handle_, output_.data(), output_.size()) < 0) return false;

    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return answerReady_; });
    answerReady_ = false;
    // After the 2-byte packet header: transaction id, command, status.
    const bool sameId = answer_[2] == frame[0] && answer_[3] == frame[1];
    return sameId && answer_[6] == 0 && answer_[7] == 0;
  }

 private:
  // Short enough for the destructor, long enough to cost nothing while idle.
  static constexpr int kReadSliceMs = 100;

  void read() {
    while (running_) {
      const int count = hid_read_timeout(handle_, input_.data(), reportSize_, kReadSliceMs);
      if (count < static_cast<int>(answer_.size())) continue;
      {
        std::lock_guard lock(mutex_);
        std::copy_n(input_.begin(), answer_.size(), answer_.begin());
        answerReady_ = true;
      }
      answered_.notify_one();
    }
  }

  hid_device* const handle_;
  const std::size_t reportSize_;
  std::vector<std::uint8_t> output_;
  std::vector<std::uint8_t> input_;  // the reader thread's
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::condition_variable answered_;
  bool answerReady_ = false;
  std::array<std::uint8_t, 8> answer_{};  // packet header and the frame's first six bytes
  std::thread reader_;
};

}  // namespace bench
