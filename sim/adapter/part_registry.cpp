/*
 * Keeps the table of device models that register themselves during static initialisation, and
 * turns text fields into typed ParamSet values checked against each ParamInfo. registerPartModel
 * adds a model only if it has a factory for its bus, a kind and no entry with the same bus and
 * kind; findPartModel and partModels read that table. readParams walks a parameter list, applying
 * defaults or refusing non-live parameters depending on the use, and parseValue reports the first
 * bad value as text. The model table and the placement parameters of each bus can also be written
 * out as JSON.
 */
#include "sim/adapter/part_registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace vadapter {

namespace {

// Function-local, so that models registering from other units during static
// initialisation always find it constructed.
std::vector<PartModel>& table() {
  static std::vector<PartModel> models;
  return models;
}

// Accepts an optional leading '-', then decimal or "0x"/"0X" hex, and the whole text must be used:
// "-0x10" gives -16, while "+5", "12 " and "" are refused.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  // Requiring more than two characters keeps a bare "0x" decimal, where it then fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Capping the magnitude keeps the negation in range, so -9223372036854775808 is refused.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

// Uses the general format, so an optional '-', a decimal point and an exponent are accepted; "inf"
// and "nan" parse here and are refused later by parseValue.
std::optional<double> parseReal(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Two hex digits per byte, in either case: "0A1f" gives {0x0A, 0x1F}; an odd length is refused,
// and empty text gives no bytes.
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

std::string realText(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// Hex is used only for non-negative values, in upper case with at least two digits: 8 becomes
// "0x08", 0 becomes "0x00" and 291 becomes "0x123".
std::string integerText(std::int64_t value, bool hex) {
  if (!hex || value < 0) return std::to_string(value);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  for (auto v = static_cast<std::uint64_t>(value); v != 0 || digits.size() < 2; v >>= 4)
    digits.insert(0, 1, kDigits[v & 0xF]);
  return "0x" + digits;
}

// Reads one value of `param` from `text`; false with the message.
bool parseValue(const ParamInfo& param, std::string_view text, ParamSet::Value& value, std::string& message) {
  // Integer and Bool share the integer parser, so a Bool must be written as 0 or 1 and is stored
  // as an int64.
  switch (param.type) {
    case ParamType::Integer:
    case ParamType::Bool: {
      const auto number = parseInteger(text);
      if (!number) {
        message = "not an integer: " + std::string(text);
        return false;
      }
      if (param.type == ParamType::Bool && *number != 0 && *number != 1) {
        message = "expected true or false (1 or 0), got " + std::string(text);
        return false;
      }
      // The bounds are doubles, so the integer is compared after widening; a Bool has no range
      // check.
      if (param.type == ParamType::Integer &&
          (static_cast<double>(*number) < param.low || static_cast<double>(*number) > param.high)) {
        message = integerText(*number, param.hex) + " is outside " + rangeText(param);
        return false;
      }
      value = *number;
      return true;
    }
    case ParamType::Real: {
      const auto number = parseReal(text);
      if (!number || !std::isfinite(*number)) {
        message = "not a finite number: " + std::string(text);
        return false;
      }
      if (*number < param.low || *number > param.high) {
        message = realText(*number) + " is outside " + rangeText(param);
        // The unit follows the range, as in "200 is outside -55..125" plus the unit.
        if (!param.unit.empty()) message += " " + std::string(param.unit);
        return false;
      }
      value = *number;
      return true;
    }
    case ParamType::Bytes: {
      auto bytes = parseHex(text);
      if (!bytes) {
        message = "not an even number of hex digits";
        return false;
      }
      const auto length = static_cast<double>(bytes->size());
      // For Bytes, low and high bound the length; equal bounds demand that exact length, as for
      // the 6-byte I3C pid.
      if (param.low == param.high && length != param.low) {
        message = "expected exactly " + realText(param.low) + " bytes, got " + std::to_string(bytes->size());
        return false;
      }
      if (length > param.high) {
        message = "holds " + std::to_string(bytes->size()) + " bytes, more than " + realText(param.high);
        return false;
      }
      if (length < param.low) {
        message = "holds " + std::to_string(bytes->size()) + " bytes, fewer than " + realText(param.low);
        return false;
      }
      value = std::move(*bytes);
      return true;
    }
    case ParamType::Choice: {
      // The text must match a choice exactly, including case; a miss reads like "expected one of
      // a, b; got c".
      if (std::find(param.choices.begin(), param.choices.end(), text) == param.choices.end()) {
        message = "expected one of";
        for (std::size_t i = 0; i < param.choices.size(); ++i) {
          message += (i ? ", " : " ") + std::string(param.choices[i]);
        }
        message += "; got " + std::string(text);
        return false;
      }
      value = std::string(text);
      return true;
    }
  }
  // Reached only for a type value that is not one of the enumerators.
  return false;
}

std::string_view typeName(ParamType type) {
  switch (type) {
    case ParamType::Integer:
      return "integer";
    case ParamType::Real:
      return "real";
    case ParamType::Bool:
      return "bool";
    case ParamType::Bytes:
      return "bytes";
    case ParamType::Choice:
      return "choice";
  }
  return "integer";
}

void jsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u00";
          out += kDigits[(c >> 4) & 0xF];
          out += kDigits[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void jsonNumber(std::string& out, double value) {
  // Integral values under 9e15 in magnitude are written through int64 as plain integers, which is
  // exact because they lie below 2^53; any other value goes through realText.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
    out += std::to_string(static_cast<std::int64_t>(value));
  } else {
    out += realText(value);
  }
}

}  // namespace

std::string_view busName(BusKind bus) {
  switch (bus) {
    case BusKind::I2c:
      return "i2c";
    case BusKind::Spi:
      return "spi";
    case BusKind::I3c:
      return "i3c";
  }
  return "i2c";
}

// A missing name or a value of another type reads as 0, so a Bool parameter reads as 0 or 1 here.
std::int64_t ParamSet::integer(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return 0;
  const auto* value = std::get_if<std::int64_t>(&it->second);
  return value ? *value : 0;
}

// An integer value widens, so a parameter parsed as an integer can also be read as a real.
double ParamSet::real(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return 0;
  if (const auto* value = std::get_if<double>(&it->second)) return *value;
  if (const auto* value = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*value);
  return 0;
}

const std::vector<std::uint8_t>& ParamSet::bytes(std::string_view name) const {
  // The static empty vector gives a missing name a reference that stays valid for the caller.
  static const std::vector<std::uint8_t> kNone;
  const auto it = values_.find(name);
  if (it == values_.end()) return kNone;
  const auto* value = std::get_if<std::vector<std::uint8_t>>(&it->second);
  return value ? *value : kNone;
}

const std::string& ParamSet::text(std::string_view name) const {
  static const std::string kNone;
  const auto it = values_.find(name);
  if (it == values_.end()) return kNone;
  const auto* value = std::get_if<std::string>(&it->second);
  return value ? *value : kNone;
}

const ParamInfo* PartModel::param(std::string_view name) const {
  for (const ParamInfo& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool registerPartModel(PartModel model) {
  // The factory checked is the one for the model's bus; a bus other than I2C or SPI is taken to be
  // I3C.
  const bool factory = model.bus == BusKind::I2c   ? static_cast<bool>(model.makeI2c)
                       : model.bus == BusKind::Spi ? static_cast<bool>(model.makeSpi)
                                                   : static_cast<bool>(model.makeI3c);
  // A second model with the same bus and kind is refused, so the first registration stays.
  if (!factory || model.kind.empty() || findPartModel(model.bus, model.kind) != nullptr) return false;
  // findPartModel and partModels hand out pointers into this vector, so a later registration can
  // move them.
  table().push_back(std::move(model));
  return true;
}

const PartModel* findPartModel(BusKind bus, std::string_view kind) {
  for (const PartModel& model : table()) {
    if (model.bus == bus && model.kind == kind) return &model;
  }
  return nullptr;
}

std::vector<const PartModel*> partModels() {
  std::vector<const PartModel*> models;
  for (const PartModel& model : table()) models.push_back(&model);
  // Sorts by bus enumerator, then by kind, so the listing does not depend on the order units
  // registered in.
  std::sort(models.begin(), models.end(), [](const PartModel* a, const PartModel* b) {
    return a->bus != b->bus ? a->bus < b->bus : a->kind < b->kind;
  });
  return models;
}

std::string rangeText(const ParamInfo& param) {
  // Real ranges print both bounds as reals; the others print as integers, in hex where the
  // parameter says so, as in "0x08..0x77".
  if (param.type == ParamType::Real) return realText(param.low) + ".." + realText(param.high);
  return integerText(static_cast<std::int64_t>(param.low), param.hex) + ".." +
         integerText(static_cast<std::int64_t>(param.high), param.hex);
}

// Handles parameters in table order and stops at the first error, leaving out partly filled. Each
// field a parameter parses is erased from fields, so only fields no parameter took are left.
bool readParams(std::span<const ParamInfo> params, Fields& fields, ParamSet& out, ParamError& error, ParamUse use,
                std::string_view owner) {
  for (const ParamInfo& param : params) {
    const auto it = fields.find(param.name);
    ParamSet::Value value;
    std::string message;
    if (it == fields.end()) {
      // A live change names only what changes: absent parameters are skipped and their defaults
      // are not applied.
      if (use == ParamUse::Live) continue;
      if (!param.fallback.empty()) {
        // A default that does not parse is the model's own mistake; it is
        // reported like a bad value all the same.
        if (!parseValue(param, param.fallback, value, message)) {
          error = {std::string(param.name), "default " + message};
          return false;
        }
        out.set(param.name, std::move(value));
      } else if (param.required) {
        error = {std::string(param.name), "missing"};
        return false;
      }
      // An optional parameter without a default, such as static_address, is simply left out of the
      // set.
      continue;
    }
    // A field naming a non-live parameter fails the whole live change.
    if (use == ParamUse::Live && !param.live) {
      error = {std::string(param.name),
               "cannot change on a running " + std::string(owner) + " (only its live parameters can)"};
      return false;
    }
    if (!parseValue(param, it->second, value, message)) {
      error = {std::string(param.name), message};
      return false;
    }
    out.set(param.name, std::move(value));
    fields.erase(it);
  }
  return true;
}

bool readParams(const PartModel& model, Fields& fields, ParamSet& out, ParamError& error, ParamUse use) {
  if (!readParams(model.params, fields, out, error, use, model.title)) return false;
  // The model's own check runs only when building, after every parameter and default has parsed.
  if (use == ParamUse::Build && model.check && !model.check(out, error)) return false;
  return true;
}

// Gives the parameters that place a part on its bus; the lists are function-local statics, so the
// span stays valid for the rest of the program.
std::span<const ParamInfo> placeParams(BusKind bus) {
  static const std::vector<ParamInfo> i2c{
      {.name = "bus", .low = 0, .high = 1, .required = true, .doc = "I2C bus: 0 (A) or 1 (B)"},
      {.name = "address", .low = 0x08, .high = 0x77, .required = true, .hex = true, .doc = "7-bit address"},
  };
  static const std::vector<ParamInfo> spi{
      {.name = "chip_select", .low = 0, .high = 3, .required = true, .doc = "chip select 0-3"},
  };
  static const std::vector<ParamInfo> i3c{
      {.name = "pid", .type = ParamType::Bytes, .low = 6, .high = 6, .required = true, .doc = "48-bit provisioned id"},
      {.name = "bcr", .low = 0, .high = 255, .fallback = "0", .hex = true, .doc = "bit 1: IBIs; bit 2: with payload"},
      {.name = "dcr", .low = 0, .high = 255, .fallback = "0", .hex = true, .doc = "device characteristics"},
      // Checked against the addresses the I3C bus reserves by the scene.
      {.name = "static_address",
       .low = 0x00,
       .high = 0x7F,
       .hex = true,
       .doc = "static (I2C) address; none by default"},
      {.name = "mwl", .low = 1, .high = 65535, .fallback = "256", .unit = "bytes", .doc = "maximum write length"},
      {.name = "mrl", .low = 1, .high = 65535, .fallback = "256", .unit = "bytes", .doc = "maximum read length"},
      {.name = "max_ibi_payload", .low = 0, .high = 255, .fallback = "8", .unit = "bytes", .doc = "IBI payload limit"},
  };
  switch (bus) {
    case BusKind::I2c:
      return i2c;
    case BusKind::Spi:
      return spi;
    case BusKind::I3c:
      return i3c;
  }
  return i2c;
}

namespace {

// Writes every key for each parameter: a default of null when there is no fallback, and a choices
// array that may be empty.
void jsonParam(std::string& out, const ParamInfo& p) {
  out += "{\"name\":";
  jsonString(out, p.name);
  out += ",\"type\":";
  jsonString(out, typeName(p.type));
  out += ",\"low\":";
  jsonNumber(out, p.low);
  out += ",\"high\":";
  jsonNumber(out, p.high);
  out += ",\"default\":";
  if (p.fallback.empty()) {
    out += "null";
  } else {
    jsonString(out, p.fallback);
  }
  out += std::string(",\"required\":") + (p.required ? "true" : "false");
  out += std::string(",\"live\":") + (p.live ? "true" : "false");
  out += std::string(",\"hex\":") + (p.hex ? "true" : "false");
  out += ",\"unit\":";
  jsonString(out, p.unit);
  out += ",\"doc\":";
  jsonString(out, p.doc);
  out += ",\"choices\":[";
  for (std::size_t c = 0; c < p.choices.size(); ++c) {
    if (c) out += ",";
    jsonString(out, p.choices[c]);
  }
  out += "]}";
}

void jsonParams(std::string& out, std::span<const ParamInfo> params) {
  out += "[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ",";
    jsonParam(out, params[i]);
  }
  out += "]";
}

}  // namespace

// Builds {"places":{"i2c":[...],"spi":[...],"i3c":[...]},"models":[...]}, with models in
// partModels order, a newline before each entry and one at the end.
std::string partModelsJson() {
  std::string out = "{\"places\":{";
  bool first = true;
  for (const BusKind bus : {BusKind::I2c, BusKind::Spi, BusKind::I3c}) {
    if (!first) out += ",";
    first = false;
    out += "\n";
    jsonString(out, busName(bus));
    out += ":";
    jsonParams(out, placeParams(bus));
  }
  out += "},\n\"models\":[";
  first = true;
  for (const PartModel* model : partModels()) {
    if (!first) out += ",";
    first = false;
    out += "\n{\"bus\":";
    jsonString(out, busName(model->bus));
    out += ",\"kind\":";
    jsonString(out, model->kind);
    out += ",\"title\":";
    jsonString(out, model->title);
    out += ",\"summary\":";
    jsonString(out, model->summary);
    out += ",\"params\":";
    jsonParams(out, model->params);
    out += ",\"state\":[";
    for (std::size_t i = 0; i < model->state.size(); ++i) {
      if (i) out += ",";
      out += "{\"name\":";
      jsonString(out, model->state[i].name);
      out += ",\"doc\":";
      jsonString(out, model->state[i].doc);
      out += "}";
    }
    out += "]}";
  }
  out += "\n]}\n";
  return out;
}

}  // namespace vadapter
