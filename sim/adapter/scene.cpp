/*
 * Turns the scene line form into a SceneSpec. parseScene splits the text into lines and words,
 * handles the model line itself, and passes every other line's key=value fields to parseLine,
 * which either sets adapter-wide values directly or hands part lines to parsePart. parsePart finds
 * the model in the part registry, refuses unknown keys, reads the place keys and then the model's
 * parameters through readParams, and lets checkPlace compare the new part against those already in
 * the scene before appending it. Parsing stops at the first bad line with a message built by
 * lineKey.
 */
#include "sim/adapter/scene.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "sim/adapter/i3c_target.h"

namespace vadapter {

namespace {

// Two hex digits per byte, in either case; an odd length or a bad pair yields nullopt, while an
// empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // The end check catches a pair whose second character is not a digit: "4z" parses 4 and stops
    // early.
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(value);
  }
  return bytes;
}

std::string lineKey(std::size_t line, std::string_view key, std::string_view what) {
  return "line " + std::to_string(line) + ": key '" + std::string(key) + "': " + std::string(what);
}

// The timing line's keys.
const std::vector<ParamInfo>& timingParams() {
  // Neither key has a fallback, so a key left out puts nothing in the ParamSet and parseLine keeps
  // the scene's current value.
  static const std::vector<ParamInfo> params{
      {.name = "time_scale",
       .type = ParamType::Real,
       .low = 0,
       .high = 100,
       .doc = "multiplies every duration a part takes; 0 removes them"},
      {.name = "usb_timing",
       .type = ParamType::Choice,
       .doc = "answer no earlier than a real adapter on this USB speed",
       .choices = {"none", "full-speed", "high-speed"}},
  };
  return params;
}

// Why an I3C address is reserved (see usableI3cAddress).
std::string i3cReservedReason(std::uint8_t address) {
  // Only called for addresses usableI3cAddress refuses, so any such address that is neither 0x7E
  // nor below 0x08 is described as one bit from 0x7E.
  if (address == 0x7E) return "it is the broadcast address";
  if (address < 0x08) return "the addresses below 0x08 are reserved";
  return "it is a single bit away from the broadcast address 0x7E";
}

std::string onLine(std::size_t line) { return line != 0 ? " (line " + std::to_string(line) + ")" : std::string(); }

std::optional<BusKind> busOf(std::string_view name) {
  // Maps "i2c", "spi" and "i3c" back to their BusKind through busName; any other text gives
  // nullopt.
  for (const BusKind bus : {BusKind::I2c, BusKind::Spi, BusKind::I3c}) {
    if (busName(bus) == name) return bus;
  }
  return std::nullopt;
}

bool samePid(const PartSpec& a, const PartSpec& b) { return a.place.bytes("pid") == b.place.bytes("pid"); }

// Whether `part` may go where the scene's other parts are; else the key and
// the reason.
bool checkPlace(const SceneSpec& scene, const PartSpec& part, ParamError& error) {
  // The new part is not yet in scene.parts, so every entry compared is another part; parts on
  // other buses never clash. An I2C clash needs both the same bus number and address, so 0x50 on
  // bus 0 and on bus 1 can coexist.
  const BusKind bus = part.model->bus;
  for (const PartSpec& other : scene.parts) {
    if (other.model->bus != bus) continue;
    switch (bus) {
      case BusKind::I2c:
        if (other.place.integer("bus") == part.place.integer("bus") &&
            other.place.integer("address") == part.place.integer("address")) {
          error = {"address", addressText(static_cast<unsigned>(part.place.integer("address"))) +
                                  " is already used on bus " + std::to_string(part.place.integer("bus")) +
                                  onLine(other.line)};
          return false;
        }
        break;
      case BusKind::Spi:
        if (other.place.integer("chip_select") == part.place.integer("chip_select")) {
          error = {"chip_select", "chip select " + std::to_string(part.place.integer("chip_select")) +
                                      " already carries a " + std::string(other.model->title) + onLine(other.line)};
          return false;
        }
        break;
      case BusKind::I3c:
        // The PID is compared first; a static address only clashes when both targets have one.
        if (samePid(other, part)) {
          error = {"pid", pidText(part.place.bytes("pid")) + " is already on the bus" + onLine(other.line)};
          return false;
        }
        if (part.place.has("static_address") && other.place.has("static_address") &&
            other.place.integer("static_address") == part.place.integer("static_address")) {
          error = {"static_address", addressText(static_cast<unsigned>(part.place.integer("static_address"))) +
                                         " is already the static address of the target " +
                                         pidText(other.place.bytes("pid")) + onLine(other.line)};
          return false;
        }
        break;
    }
  }
  return true;
}

// One "<bus>.<kind> key=value ..." line.
bool parsePart(std::string_view item, Fields fields, SceneSpec& scene, std::size_t line, std::string& error) {
  const auto fail = [&](std::string_view key, const std::string& what) {
    error = lineKey(line, key, what);
    return false;
  };
  // For "i2c.eeprom" the dot is at 3, the bus text is "i2c" and the kind "eeprom"; an item without
  // a dot, or with an unknown bus or kind, is an unknown item.
  const std::size_t dot = item.find('.');
  const auto bus = busOf(item.substr(0, dot));
  const PartModel* model = bus && dot != std::string_view::npos ? findPartModel(*bus, item.substr(dot + 1)) : nullptr;
  if (model == nullptr) return fail(item, "unknown item");
  const auto places = placeParams(model->bus);
  // Typos first: a misspelt key must not pass as a missing one.
  for (const auto& field : fields) {
    const std::string& key = field.first;
    const bool place = std::any_of(places.begin(), places.end(), [&](const ParamInfo& p) { return p.name == key; });
    if (!place && model->param(key) == nullptr) return fail(key, "unknown key");
  }
  PartSpec part;
  part.model = model;
  part.line = line;
  ParamError problem;
  // Both reads take their keys out of this by-value copy of the fields; place keys come first,
  // then the model's parameters and its check, and the first problem is reported under its key.
  if (!readParams(places, fields, part.place, problem) || !readParams(*model, fields, part.params, problem)) {
    return fail(problem.key, problem.message);
  }
  if (model->bus == BusKind::I3c && part.place.has("static_address")) {
    const auto address = static_cast<std::uint8_t>(part.place.integer("static_address"));
    // The reserved reason is tested before the range, so 0x7E is reported as the broadcast address
    // rather than as outside 0x08..0x77.
    if (!usableI3cAddress(address)) {
      return fail("static_address",
                  addressText(address) + " cannot be a static address: " + i3cReservedReason(address));
    }
    // Static addresses are I2C addresses: 0x78 and above are reserved there.
    if (address > 0x77) return fail("static_address", addressText(address) + " is outside 0x08..0x77");
  }
  // Placement is checked last, once every value has been read and range-checked.
  if (!checkPlace(scene, part, problem)) return fail(problem.key, problem.message);
  scene.parts.push_back(std::move(part));
  return true;
}

bool parseLine(std::string_view kind, Fields fields, SceneSpec& scene, SceneUse use, std::size_t line,
               std::string& error) {
  const auto fail = [&](std::string_view key, const std::string& what) {
    error = lineKey(line, key, what);
    return false;
  };
  const auto finish = [&](const Fields& left) {
    return left.empty() ? true : fail(left.begin()->first, "unknown key");
  };
  // Attach keeps the running adapter's identity, bulk pipe and timing, so these lines are refused;
  // part lines and uart still pass.
  if (use == SceneUse::Attach && (kind == "strings" || kind == "bulk" || kind == "timing")) {
    return fail(kind, "cannot change on a running adapter (only parts and the UART loopback can be added)");
  }
  if (kind == "strings") {
    // The key order matches the indices of SceneSpec::strings, so keys[i] fills scene.strings[i].
    // Values travel as hex because parseScene splits words at spaces and tabs.
    static constexpr std::array<std::string_view, 5> keys{"manufacturer", "product", "serial", "firmware", "hardware"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto it = fields.find(keys[i]);
      if (it == fields.end()) continue;
      const auto bytes = parseHex(it->second);
      if (!bytes) return fail(keys[i], "not an even number of hex digits");
      if (bytes->empty()) return fail(keys[i], "empty (leave the key out to keep the default)");
      if (bytes->size() > 254) return fail(keys[i], "longer than 254 bytes");
      // Each byte must lie in 0x20..0x7E, space through tilde.
      if (std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b < 0x20 || b > 0x7E; })) {
        return fail(keys[i], "not printable ASCII");
      }
      scene.strings[i].assign(bytes->begin(), bytes->end());
      // Taking out each key read lets finish name the first leftover one as unknown.
      fields.erase(it);
    }
    return finish(fields);
  }
  if (kind == "uart" || kind == "bulk") {
    // One required Bool parameter, loopback for uart and enabled for bulk, so a line without it is
    // refused by readParams; 1 sets true and 0 false.
    const ParamInfo flag{.name = kind == "uart" ? "loopback" : "enabled", .type = ParamType::Bool, .required = true};
    ParamSet values;
    ParamError problem;
    if (!readParams(std::span(&flag, 1), fields, values, problem)) return fail(problem.key, problem.message);
    (kind == "uart" ? scene.uartLoopback : scene.bulk) = values.integer(flag.name) != 0;
    return finish(fields);
  }
  if (kind == "timing") {
    ParamSet values;
    ParamError problem;
    if (!readParams(timingParams(), fields, values, problem)) return fail(problem.key, problem.message);
    if (values.has("time_scale")) scene.timeScale = values.real("time_scale");
    if (values.has("usb_timing")) {
      const std::string& speed = values.text("usb_timing");
      // After readParams the value is one of the allowed choices, so anything other than the two
      // speeds is "none".
      scene.usbTiming = speed == "full-speed"   ? UsbTiming::FullSpeed
                        : speed == "high-speed" ? UsbTiming::HighSpeed
                                                : UsbTiming::None;
    }
    return finish(fields);
  }
  // Any other first word is taken as a part line, where unknown items are reported.
  return parsePart(kind, std::move(fields), scene, line, error);
}

}  // namespace

// Splits at the first '=', so "a=b=c" gives key a and value "b=c" and "key=" gives an empty value,
// while "=1" or a word without '=' fails. A repeated key keeps its last value.
bool splitFields(std::span<const std::string_view> words, Fields& fields, std::string& badWord) {
  for (const std::string_view word : words) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      badWord = std::string(word);
      return false;
    }
    fields.insert_or_assign(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
  }
  return true;
}

// Two uppercase hex digits of the low byte, e.g. 80 gives "0x50".
std::string addressText(unsigned address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(address >> 4) & 0xF] + kDigits[address & 0xF];
}

// Two lowercase digits per byte in order, so a six-byte PID gives twelve characters.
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
  // Every line is counted, blank and comment lines too, so errors name the line as the text has
  // it.
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole; a trailing newline leaves empty text and ends
    // the loop without an extra blank line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    // Split into words.
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // Carriage returns count as white space, so CRLF text splits the same as LF text.
    while (pos < line.size()) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
      const std::size_t start = pos;
      while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') ++pos;
      if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    // A comment is any line whose first word starts with '#', so white space before the '#' is
    // allowed.
    if (words.empty() || words[0].front() == '#') continue;
    const std::string_view kind = words[0];
    // The model line is handled here because its value is a bare word, not key=value, which
    // splitFields would refuse.
    if (kind == "model" && use == SceneUse::Attach) {
      error = lineKey(lineNumber, "model", "cannot change on a running adapter");
      return false;
    }
    if (kind == "model") {
      if (words.size() != 2 || (words[1] != "64" && words[1] != "1024")) {
        error = lineKey(lineNumber, "model", "must be 64 or 1024");
        return false;
      }
      scene.reportSize = words[1] == "64" ? 64 : 1024;
      continue;
    }
    Fields fields;
    std::string badWord;
    // The first word is the item kind; only the words after it become fields.
    if (!splitFields(std::span(words).subspan(1), fields, badWord)) {
      error = lineKey(lineNumber, badWord, "expected key=value");
      return false;
    }
    if (!parseLine(kind, std::move(fields), scene, use, lineNumber, error)) return false;
  }
  return true;
}

SceneSpec defaultScene() {
  // The same set-up as the Python package's default scene file.
  static constexpr std::string_view kDefault =
      "model 1024\n"
      "i2c.eeprom bus=0 address=0x50 size=32768 page_size=64 address_bytes=2\n"
      "i2c.lm75 bus=0 address=0x48 temperature=25\n"
      "i2c.eeprom bus=1 address=0x50 size=256 page_size=8 address_bytes=1\n"
      "spi.flash chip_select=0 size=16777216 jedec_id=ef4018\n"
      "uart loopback=1\n"
      "i3c.target pid=0ffe10000001 static_address=0x30 bcr=0x06\n"
      "i3c.target pid=0ffe10000002 bcr=0x00\n";
  // Parsed through the same path as any scene text, so the default passes the same checks.
  SceneSpec scene;
  std::string error;
  parseScene(kDefault, scene, error);
  return scene;
}

}  // namespace vadapter
