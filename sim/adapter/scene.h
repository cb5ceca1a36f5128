// What a virtual adapter is made of: model, identity strings, the devices on
// its buses and their initial contents. The Python runner parses the user's
// TOML scene and hands it over in a plain line form, one item per line:
//
//   model 1024
//   strings manufacturer=<hex> product=<hex> serial=<hex> firmware=<hex> hardware=<hex>
//   eeprom bus=0 address=0x50 size=32768 page=64 addressbytes=2 [offset=0 data=<hex>]
//   lm75 bus=0 address=0x48 temperature=562         (half degrees C plus 512: 25.0 C)
//   flash cs=0 size=16777216 jedec=ef4018 [offset=0 data=<hex>]
//   uart loopback=1
//   i3c pid=0ffe10000001 [static=0x30] bcr=6 dcr=0 [mwl=256 mrl=256 ibi=8 data=<hex>]
//   bulk enabled=1
//
// Numbers take C notation (0x.. hex, plain decimal); <hex> is an even number
// of hex digits. Blank lines and lines starting with '#' are skipped. One
// scene never puts two devices at one place: an I2C address of a bus, a chip
// select, an I3C PID or an I3C static address. A flash is a power of two of
// 4 KiB to 16 MiB (the model addresses 24 bits); an I3C static address is a
// valid, unreserved address; the identity strings are printable ASCII.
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

namespace vadapter {

struct EepromSpec {
  std::uint8_t bus = 0;
  std::uint16_t address = 0x50;
  std::uint32_t size = 256;
  std::uint32_t pageSize = 8;
  unsigned addressBytes = 1;
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> data;
  std::size_t line = 0;  // where the scene text gave it (0: built in code)
};

struct Lm75Spec {
  std::uint8_t bus = 0;
  std::uint16_t address = 0x48;
  int temperatureHalfDegrees = 50;
  std::size_t line = 0;
};

struct FlashSpec {
  std::uint8_t chipSelect = 0;
  std::uint32_t size = 16u << 20;
  std::array<std::uint8_t, 3> jedecId{0xEF, 0x40, 0x18};
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> data;
  std::size_t line = 0;
};

struct I3cTargetSpec {
  std::array<std::uint8_t, 6> pid{};
  std::uint8_t staticAddress = 0;
  std::uint8_t bcr = 0;
  std::uint8_t dcr = 0;
  std::uint16_t mwl = 256;
  std::uint16_t mrl = 256;
  std::uint8_t maxIbiPayload = 8;
  std::vector<std::uint8_t> data;
  std::size_t line = 0;
};

struct SceneSpec {
  std::uint32_t reportSize = 1024;
  std::array<std::string, 5> strings{"rirevovozo", "Trevet virtual adapter", "VIRTUAL-0001", "1.0.0-virtual",
                                     "virtual"};
  std::vector<EepromSpec> eeproms;
  std::vector<Lm75Spec> sensors;
  std::vector<FlashSpec> flashes;
  bool uartLoopback = true;
  std::vector<I3cTargetSpec> i3cTargets;
  bool bulk = true;
};

// What a scene text is for: plugging an adapter in, or adding devices to a
// running one (which keeps its model, identity and bulk pipe).
enum class SceneUse { Plug, Attach };

// Parses `text` and appends its items to `scene` (lines "model", "strings",
// "uart" and "bulk" replace the values; for Attach, "model", "strings" and
// "bulk" are refused). Returns false and sets `error` to "line N: key 'k':
// what" on the first bad line; `scene` may then hold the items of the lines
// before it.
bool parseScene(std::string_view text, SceneSpec& scene, std::string& error, SceneUse use = SceneUse::Plug);

// Pieces of the error messages about scene items: "0x50", "0ffe10000001".
std::string addressText(unsigned address);
std::string pidText(std::span<const std::uint8_t> pid);

// The scene used when none is given: the 1024-byte model with two EEPROMs,
// an LM75, a NOR flash, UART loopback and two I3C targets.
SceneSpec defaultScene();

}  // namespace vadapter
