// The adapter's identity strings are whatever bytes it sent; Python sees
// them as UTF-8 text in which every byte sequence that is not valid UTF-8
// becomes U+FFFD (Python's "replace" rule), so reading them never fails.
// Errors: throws nanobind::python_error only when Python cannot allocate.
// Threading: needs the interpreter lock.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace rirevovozo {

nanobind::str decoded_text(std::string_view raw);

}  // namespace rirevovozo
