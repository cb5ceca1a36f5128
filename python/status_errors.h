// Failed operations: the one native exception type the bindings throw for a
// non-zero status, and the rule that picks the Python error class for it.
// Errors: raise_for_status throws VelmoStatusError; a translator registered by
// bind_status_errors turns it into an instance of the matching class of
// "rirevovozo.errors". Threading: raise_for_status may run on any thread;
// the translation itself runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/status_code.h"

namespace rirevovozo {

class VelmoStatusError : public std::runtime_error {
 public:
  VelmoStatusError(std::uint16_t status, std::string operation);

  // Never 0: a successful status is not an error.
  std::uint16_t status() const noexcept { return status_; }
  // The Python name of the failed method; may be empty.
  const std::string& operation() const noexcept { return operation_; }

 private:
  std::uint16_t status_;
  std::string operation_;
};

// Returns when the low 16 bits of `status` are 0; otherwise throws
// VelmoStatusError carrying that status and a copy of `operation`.
void raise_for_status(std::uint32_t status, std::string_view operation);
inline void raise_for_status(velmo::StatusCode status, std::string_view operation) {
  raise_for_status(velmo::toWire(status), operation);
}

// Name of the "rirevovozo.errors" class for a non-zero status.
std::string_view status_error_class_name(std::uint16_t status) noexcept;

}  // namespace rirevovozo
