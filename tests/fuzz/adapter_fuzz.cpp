// The virtual adapter's firmware fed whatever a host could send: a sequence
// of frames and bulk OUT data, cut from the input, into one firmware (state
// carries from frame to frame, as on a real adapter). Every answer must be a
// whole frame header at least, and nothing may be read past a frame.
// Input: repeated (kind byte, u16 length, bytes); kind bit 0 set = bulk OUT.
#include <cstdint>
#include <cstdlib>

#include "sim/adapter/firmware.h"
#include "sim/adapter/scene.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// The default scene with a small flash: a firmware is built per input.
vadapter::SceneSpec lightScene() {
  vadapter::SceneSpec scene = vadapter::defaultScene();
  for (auto& part : scene.parts) {
    if (part.model->kind == "flash") part.params.set("size", std::int64_t{4096});
  }
  return scene;
}

void check(const vadapter::Outbox& out) {
  for (const auto& frame : out.frames) {
    if (frame.size() < 6) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vadapter::SceneSpec scene = lightScene();
  vadapter::Firmware firmware(scene);
  fuzzing::FuzzInput input(data, size);
  while (!input.empty()) {
    const std::uint8_t kind = input.byte();
    const auto bytes = input.take(input.u16() % 2048);
    check(kind & 1 ? firmware.bulkOut(bytes) : firmware.process(bytes));
  }
  return 0;
}
