// Polling helper shared by the C++ suites whose work finishes on the reader thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmo::testsupport {

// Polls until `condition` holds; false if it still does not after `limit`.
// The limit only guards against a hang: passing tests never come near it.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmo::testsupport
