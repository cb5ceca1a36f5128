#include "sim/adapter/scene.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "sim/adapter/i3c_target.h"

namespace vadapter {

namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(value);
  }
  return bytes;
}

// Reads the fields of one line and reports the first problem.
class LineReader {
 public:
  LineReader(Fields fields, std::size_t line) : fields_(std::move(fields)), line_(line) {}

  // A number in [low, high]; `fallback` when absent and optional.
  template <typename T>
  bool number(std::string_view key, T& out, std::uint64_t low, std::uint64_t high, bool required) {
    const auto it = fields_.find(key);
    if (it == fields_.end()) {
      if (required) return fail(key, "missing");
      return true;
    }
    const auto value = parseNumber(it->second);
    if (!value) return fail(key, "not a number: " + it->second);
    if (*value < low || *value > high) {
      return fail(key, "out of range " + std::to_string(low) + ".." + std::to_string(high) + ": " + it->second);
    }
    out = static_cast<T>(*value);
    fields_.erase(it);
    return true;
  }

  bool has(std::string_view key) const { return fields_.find(key) != fields_.end(); }

  bool hex(std::string_view key, std::vector<std::uint8_t>& out, std::size_t exactSize, std::size_t maxSize,
           bool required) {
    const auto it = fields_.find(key);
    if (it == fields_.end()) return required ? fail(key, "missing") : true;
    auto bytes = parseHex(it->second);
    if (!bytes) return fail(key, "not an even number of hex digits");
    if (exactSize != 0 && bytes->size() != exactSize) {
      return fail(key, "must hold exactly " + std::to_string(exactSize) + " bytes");
    }
    if (bytes->size() > maxSize) return fail(key, "longer than " + std::to_string(maxSize) + " bytes");
    out = std::move(*bytes);
    fields_.erase(it);
    return true;
  }

  // Fails on keys nobody asked for (typos must not pass silently).
  bool finish() {
    if (!fields_.empty()) return fail(fields_.begin()->first, "unknown key");
    return true;
  }

  bool fail(std::string_view key, const std::string& what) {
    error = "line " + std::to_string(line_) + ": key '" + std::string(key) + "': " + what;
    return false;
  }

  std::string error;

 private:
  Fields fields_;
  std::size_t line_;
};

constexpr std::uint64_t kMaxMemory = 64u << 20;
// The flash model takes 24-bit addresses.
constexpr std::uint64_t kMaxFlash = 16u << 20;
constexpr std::uint64_t kMinFlash = 4096;

// Why an I3C address is reserved (see usableI3cAddress).
std::string i3cReservedReason(std::uint8_t address) {
  if (address == 0x7E) return "it is the broadcast address";
  if (address < 0x08) return "the addresses below 0x08 are reserved";
  return "it is a single bit away from the broadcast address 0x7E";
}

std::string onLine(std::size_t line) { return line != 0 ? " (line " + std::to_string(line) + ")" : std::string(); }

// The device of `scene` already at I2C address `address` of `bus`, if any.
std::optional<std::size_t> i2cClaim(const SceneSpec& scene, std::uint8_t bus, std::uint16_t address) {
  for (const EepromSpec& e : scene.eeproms) {
    if (e.bus == bus && e.address == address) return e.line;
  }
  for (const Lm75Spec& s : scene.sensors) {
    if (s.bus == bus && s.address == address) return s.line;
  }
  return std::nullopt;
}

bool claimI2c(LineReader& in, const SceneSpec& scene, std::uint8_t bus, std::uint16_t address) {
  if (const auto line = i2cClaim(scene, bus, address)) {
    return in.fail("address", addressText(address) + " is already used on bus " + std::to_string(bus) + onLine(*line));
  }
  return true;
}

bool parseLine(std::string_view kind, LineReader& in, SceneSpec& scene, SceneUse use, std::size_t line) {
  if (use == SceneUse::Attach && (kind == "strings" || kind == "bulk")) {
    return in.fail(kind, "cannot change on a running adapter (only devices and the UART loopback can be added)");
  }
  if (kind == "model") {
    return in.finish();  // handled by the caller
  }
  if (kind == "strings") {
    static constexpr std::array<std::string_view, 5> keys{"manufacturer", "product", "serial", "firmware", "hardware"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!in.has(keys[i])) continue;
      std::vector<std::uint8_t> bytes;
      if (!in.hex(keys[i], bytes, 0, 254, true)) return false;
      if (bytes.empty()) return in.fail(keys[i], "empty (leave the key out to keep the default)");
      if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x20 || b > 0x7E; })) {
        return in.fail(keys[i], "not printable ASCII");
      }
      scene.strings[i].assign(bytes.begin(), bytes.end());
    }
    return in.finish();
  }
  if (kind == "eeprom") {
    EepromSpec e;
    e.line = line;
    if (!in.number("bus", e.bus, 0, 1, true) || !in.number("address", e.address, 0x08, 0x77, true) ||
        !in.number("size", e.size, 1, 65536, true) || !in.number("page", e.pageSize, 1, 65536, true) ||
        !in.number("addressbytes", e.addressBytes, 1, 2, true) || !in.number("offset", e.offset, 0, 65535, false) ||
        !in.hex("data", e.data, 0, 65536, false)) {
      return false;
    }
    if (e.size % e.pageSize != 0) return in.fail("page", "must divide the size");
    if (e.addressBytes == 1 && e.size > 256) return in.fail("size", "more than 256 bytes need addressbytes=2");
    if (e.offset >= e.size) return in.fail("offset", "must be below the size " + std::to_string(e.size));
    if (e.offset + e.data.size() > e.size) return in.fail("data", "reaches past the end of the memory");
    if (!claimI2c(in, scene, e.bus, e.address)) return false;
    scene.eeproms.push_back(std::move(e));
    return in.finish();
  }
  if (kind == "lm75") {
    Lm75Spec s;
    s.line = line;
    if (!in.number("bus", s.bus, 0, 1, true) || !in.number("address", s.address, 0x08, 0x77, true)) return false;
    std::int64_t biased = 0;
    // Half degrees, biased by 512 so that the line form stays unsigned.
    if (!in.number("temperature", biased, 0, 1023, true)) return false;
    s.temperatureHalfDegrees = static_cast<int>(biased) - 512;
    if (!claimI2c(in, scene, s.bus, s.address)) return false;
    scene.sensors.push_back(s);
    return in.finish();
  }
  if (kind == "flash") {
    FlashSpec f;
    f.line = line;
    std::vector<std::uint8_t> jedec;
    if (!in.number("cs", f.chipSelect, 0, 3, true) || !in.number("size", f.size, kMinFlash, kMaxFlash, true) ||
        !in.hex("jedec", jedec, 3, 3, true) || !in.number("offset", f.offset, 0, kMaxMemory, false) ||
        !in.hex("data", f.data, 0, kMaxMemory, false)) {
      return false;
    }
    if ((f.size & (f.size - 1)) != 0) return in.fail("size", "must be a power of two");
    if (f.offset >= f.size) return in.fail("offset", "must be below the size " + std::to_string(f.size));
    if (f.offset + f.data.size() > f.size) return in.fail("data", "reaches past the end of the memory");
    for (const FlashSpec& other : scene.flashes) {
      if (other.chipSelect == f.chipSelect) {
        return in.fail("cs",
                       "chip select " + std::to_string(f.chipSelect) + " already carries a flash" + onLine(other.line));
      }
    }
    std::copy(jedec.begin(), jedec.end(), f.jedecId.begin());
    scene.flashes.push_back(std::move(f));
    return in.finish();
  }
  if (kind == "uart") {
    if (!in.number("loopback", scene.uartLoopback, 0, 1, true)) return false;
    return in.finish();
  }
  if (kind == "bulk") {
    if (!in.number("enabled", scene.bulk, 0, 1, true)) return false;
    return in.finish();
  }
  if (kind == "i3c") {
    I3cTargetSpec t;
    t.line = line;
    std::vector<std::uint8_t> pid;
    const bool hasStatic = in.has("static");
    if (!in.hex("pid", pid, 6, 6, true) || !in.number("static", t.staticAddress, 0, 0x7F, false) ||
        !in.number("bcr", t.bcr, 0, 255, true) || !in.number("dcr", t.dcr, 0, 255, true) ||
        !in.number("mwl", t.mwl, 1, 65535, false) || !in.number("mrl", t.mrl, 1, 65535, false) ||
        !in.number("ibi", t.maxIbiPayload, 0, 255, false) || !in.hex("data", t.data, 0, 256, false)) {
      return false;
    }
    if (hasStatic && !usableI3cAddress(t.staticAddress)) {
      return in.fail("static", addressText(t.staticAddress) +
                                   " cannot be a static address: " + i3cReservedReason(t.staticAddress));
    }
    // Static addresses are I2C addresses: 0x78 and above are reserved there.
    if (hasStatic && t.staticAddress > 0x77) return in.fail("static", "must be 0x08..0x77");
    std::copy(pid.begin(), pid.end(), t.pid.begin());
    for (const I3cTargetSpec& other : scene.i3cTargets) {
      if (other.pid == t.pid) return in.fail("pid", pidText(t.pid) + " is already on the bus" + onLine(other.line));
      if (hasStatic && other.staticAddress == t.staticAddress) {
        return in.fail("static", addressText(t.staticAddress) + " is already the static address of the target " +
                                     pidText(other.pid) + onLine(other.line));
      }
    }
    scene.i3cTargets.push_back(std::move(t));
    return in.finish();
  }
  return in.fail(kind, "unknown item");
}

}  // namespace

std::string addressText(unsigned address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(address >> 4) & 0xF] + kDigits[address & 0xF];
}

std::string pidText(std::span<const std::uint8_t> pid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : pid) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

bool parseScene(std::string_view text, SceneSpec& scene, std::string& error, SceneUse use) {
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    // Split into words.
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
      const std::size_t start = pos;
      while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') ++pos;
      if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    if (words.empty() || words[0].front() == '#') continue;
    const std::string_view kind = words[0];
    if (kind == "model" && use == SceneUse::Attach) {
      error = "line " + std::to_string(lineNumber) + ": key 'model': cannot change on a running adapter";
      return false;
    }
    if (kind == "model") {
      if (words.size() != 2 || (words[1] != "64" && words[1] != "1024")) {
        error = "line " + std::to_string(lineNumber) + ": key 'model': must be 64 or 1024";
        return false;
      }
      scene.reportSize = words[1] == "64" ? 64 : 1024;
      continue;
    }
    Fields fields;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::size_t eq = words[i].find('=');
      if (eq == std::string_view::npos || eq == 0) {
        error = "line " + std::to_string(lineNumber) + ": key '" + std::string(words[i]) + "': expected key=value";
        return false;
      }
      fields.emplace(std::string(words[i].substr(0, eq)), std::string(words[i].substr(eq + 1)));
    }
    LineReader reader(std::move(fields), lineNumber);
    if (!parseLine(kind, reader, scene, use, lineNumber)) {
      error = reader.error;
      return false;
    }
  }
  return true;
}

SceneSpec defaultScene() {
  SceneSpec scene;
  scene.reportSize = 1024;
  scene.eeproms.push_back({0, 0x50, 32768, 64, 2, 0, {}});
  scene.sensors.push_back({0, 0x48, 50});
  scene.eeproms.push_back({1, 0x50, 256, 8, 1, 0, {}});
  scene.flashes.push_back({0, 16u << 20, {0xEF, 0x40, 0x18}, 0, {}});
  scene.uartLoopback = true;
  I3cTargetSpec first;
  first.pid = {0x0F, 0xFE, 0x10, 0x00, 0x00, 0x01};
  first.staticAddress = 0x30;
  first.bcr = 0x06;
  scene.i3cTargets.push_back(first);
  I3cTargetSpec second;
  second.pid = {0x0F, 0xFE, 0x10, 0x00, 0x00, 0x02};
  second.bcr = 0x00;
  scene.i3cTargets.push_back(second);
  return scene;
}

}  // namespace vadapter
