#include "python/status_errors.h"

#include <array>
#include <exception>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

// Status ranges and their Python classes; the first matching row wins, so the
// exact host codes come before the adapter's per-interface ranges.
struct StatusClassRow {
  std::uint16_t first;
  std::uint16_t last;
  std::string_view className;
};

constexpr std::array kStatusClassRows = {
    StatusClassRow{0x6000, 0x6000, "ProtocolError"},      // unexpected response
    StatusClassRow{0x2000, 0x2000, "VelmoTimeoutError"},  // no answer in time
    StatusClassRow{0x4000, 0x4000, "DisconnectError"},    // not connected / send failed
    StatusClassRow{0xC000, 0xC000, "CapabilityError"},    // no bulk transport
    StatusClassRow{0x8000, 0x8000, "ProtocolError"},      // wrong request
    StatusClassRow{0xA000, 0xA000, "ProtocolError"},      // wrong response
    StatusClassRow{0x0200, 0x02FF, "I2cError"},          StatusClassRow{0x0300, 0x03FF, "SpiError"},
    StatusClassRow{0x0400, 0x04FF, "UartError"},         StatusClassRow{0x0500, 0x05FF, "GpioError"},
    StatusClassRow{0x0600, 0x06FF, "I3cError"},          StatusClassRow{0x0100, 0x01FF, "SystemFirmwareError"},
};

constexpr std::string_view kFallbackClassName = "FirmwareError";

// Sets the Python error for `error`; runs with the interpreter lock held.
void translateStatusError(const VelmoStatusError& error) {
  nb::module_ errors = nb::module_::import_("rirevovozo.errors");
  nb::module_ native = nb::module_::import_("rirevovozo._cpp._rirevovozo_cpp");
  std::string_view className = status_error_class_name(error.status());
  nb::object errorClass = errors.attr(nb::str(className.data(), className.size()));

  nb::object statusCode;
  try {
    statusCode = native.attr("StatusCode")(error.status());
  } catch (nb::python_error&) {
    // Not a StatusCode member (e.g. 0x0700): hand over the plain number.
    statusCode = nb::int_(error.status());
  }

  nb::object instance;
  if (error.operation().empty()) {
    instance = errorClass("status_code"_a = statusCode);
  } else {
    instance = errorClass("status_code"_a = statusCode,
                          "operation"_a = nb::str(error.operation().data(), error.operation().size()));
  }
  PyErr_SetObject(errorClass.ptr(), instance.ptr());
}

void statusErrorTranslator(const std::exception_ptr& pending, void*) {
  try {
    std::rethrow_exception(pending);
  } catch (const VelmoStatusError& error) {
    try {
      translateStatusError(error);
    } catch (nb::python_error& failure) {
      // An import, lookup or constructor failure replaces the status error.
      failure.restore();
    }
  }
}

}  // namespace

VelmoStatusError::VelmoStatusError(std::uint16_t status, std::string operation)
    : std::runtime_error("rirevovozo status error"), status_(status), operation_(std::move(operation)) {}

void raise_for_status(std::uint32_t status, std::string_view operation) {
  const auto status16 = static_cast<std::uint16_t>(status & 0xFFFFu);
  if (status16 == 0) return;
  throw VelmoStatusError(status16, std::string(operation));
}

std::string_view status_error_class_name(std::uint16_t status) noexcept {
  for (const auto& row : kStatusClassRows) {
    if (status >= row.first && status <= row.last) return row.className;
  }
  return kFallbackClassName;
}

void bind_status_errors(nb::module_& m) {
  nb::register_exception_translator(statusErrorTranslator);

  // Behaves exactly like a failed operation named `operation`; lets tests and
  // users check the exception mapping without an adapter.
  m.def(
      "_test_throw_status",
      [](std::uint16_t status, const std::string& operation) { raise_for_status(status, operation); },
      "Raise what a failed operation named arg1 that returned status arg0 raises; "
      "returns None when arg0 is 0.");
}

}  // namespace rirevovozo
