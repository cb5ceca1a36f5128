// What a virtual adapter is made of: model, identity strings, timing, the
// parts on its buses and their parameters. The Python runner parses the
// user's TOML scene and hands it over in a plain line form, one item per
// line:
//
//   model 1024
//   strings manufacturer=<hex> product=<hex> serial=<hex> firmware=<hex> hardware=<hex>
//   timing time_scale=1 usb_timing=none           (none, full-speed or high-speed)
//   uart loopback=1
//   bulk enabled=1
//   i2c.eeprom bus=0 address=0x50 size=32768 page_size=64 write_cycle_ms=5
//   spi.flash chip_select=0 size=16777216 jedec_id=ef4018
//   i3c.target pid=0ffe10000001 static_address=0x30 bcr=6 memory=<hex>
//
// A part's line is "<bus>.<kind>", the keys that place it on its bus
// (placeParams in part_registry.h) and its model's parameters, with the
// value forms of part_registry.h. Blank lines and lines starting with '#' are
// skipped. One scene never puts two parts at one place: an I2C address of a
// bus, a chip select, an I3C PID or an I3C static address; an I3C static
// address is a valid, unreserved address; the identity strings are printable
// ASCII. time_scale multiplies every duration a part takes (write cycles,
// erase times): 0 removes them. usb_timing makes the adapter answer no
// earlier than a real one on that USB speed could.
// Errors: parseScene returns false with a message naming the line and the
// key; nothing throws, and any input is safe. Threading: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/adapter/part_registry.h"

namespace vadapter {

enum class UsbTiming { None, FullSpeed, HighSpeed };

// One part of a scene: its model, where it sits (the place keys of its bus)
// and its parameters, defaults filled in.
struct PartSpec {
  const PartModel* model = nullptr;
  ParamSet place;
  ParamSet params;
  std::size_t line = 0;  // where the scene text gave it (0: built in code)
};

struct SceneSpec {
  std::uint32_t reportSize = 1024;
  std::array<std::string, 5> strings{"rirevovozo", "Trevet virtual adapter", "VIRTUAL-0001", "1.0.0-virtual",
                                     "virtual"};
  std::vector<PartSpec> parts;
  bool uartLoopback = true;
  bool bulk = true;
  double timeScale = 1.0;
  UsbTiming usbTiming = UsbTiming::None;
};

// What a scene text is for: plugging an adapter in, or adding parts to a
// running one (which keeps its model, identity, timing and bulk pipe).
enum class SceneUse { Plug, Attach };

// Parses `text` and appends its items to `scene` (lines "model", "strings",
// "timing", "uart" and "bulk" replace the values; for Attach, all but "uart"
// are refused). Returns false and sets `error` to "line N: key 'k': what" on
// the first bad line; `scene` may then hold the items of the lines before it.
bool parseScene(std::string_view text, SceneSpec& scene, std::string& error, SceneUse use = SceneUse::Plug);

// Reads the fields of "key=value" words; false with the error for a word
// that is not one.
bool splitFields(std::span<const std::string_view> words, Fields& fields, std::string& badWord);

// Pieces of the error messages about scene items: "0x50", "0ffe10000001".
std::string addressText(unsigned address);
std::string pidText(std::span<const std::uint8_t> pid);

// The scene used when none is given: the 1024-byte model with two EEPROMs,
// an LM75, a NOR flash, UART loopback and two I3C targets.
SceneSpec defaultScene();

}  // namespace vadapter
