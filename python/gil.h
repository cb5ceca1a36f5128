// Releasing the interpreter lock around blocking native work.
// Every binding that waits on the adapter or the USB stack goes through
// withoutGil, so the rule "copy Python inputs first, release, call, re-acquire,
// then convert results" lives in one place.
// Errors: whatever `work` throws propagates after the lock is re-acquired.
// Threading: call with the interpreter lock held; `work` runs on the calling
// thread without it and must not touch Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace rirevovozo {

// Runs `work` with the interpreter lock released and returns its result.
// Blocks for as long as `work` does; the lock is taken back before returning.
template <class F>
decltype(auto) withoutGil(F&& work) {
  nanobind::gil_scoped_release release;
  return std::forward<F>(work)();
}

}  // namespace rirevovozo
