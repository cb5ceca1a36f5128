// One place per device model: each model registers, from its own unit, its
// scene kind (the `eeprom` of [[i2c.eeprom]]), its parameters with their
// types, ranges and defaults, the state the control API can read, a check of
// what its parameters must satisfy together, and the factory that builds it.
// The scene parsers (C++ here and the Python package, which reads the same
// table as JSON through libvirtual_scene.so) and the control API handle every
// model through this table alone.
//
// Registering a model:
//
//   [[maybe_unused]] const bool kRegistered = registerPartModel({
//       .bus = BusKind::I2c, .kind = "lm75", .title = "LM75", .summary = "temperature sensor",
//       .params = {{.name = "temperature", .type = ParamType::Real, .low = -55, .high = 125,
//                   .fallback = "25", .live = true, .unit = "degrees C", .doc = "what it measures"}},
//       .makeI2c = [](const ParamSet& p, const PartContext&) { return std::make_unique<Lm75>(...); }});
//
// Parameter values travel in the scene's line form as text: integers in C
// notation (0x.. or decimal, optionally negative), reals as decimal numbers,
// booleans as 0 or 1, bytes as an even number of hex digits, choices as
// their word.
// Errors: reading a parameter that is out of range or of the wrong form
// fails with the key and a message ("5000 is outside 4096..16777216"); a
// second model of the same bus and kind is refused at registration (false).
// Threading: models register during static initialisation; afterwards the
// table is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/adapter/i2c_target.h"
#include "sim/adapter/i3c_device.h"
#include "sim/adapter/part.h"
#include "sim/adapter/spi_device.h"

namespace vadapter {

enum class BusKind { I2c, Spi, I3c };

// "i2c", "spi", "i3c": the scene file's group of the bus.
std::string_view busName(BusKind bus);

enum class ParamType { Integer, Real, Bool, Bytes, Choice };

struct ParamInfo {
  std::string_view name{};  // the key in scene files and in the line form
  ParamType type = ParamType::Integer;
  // Integer and Real: the allowed range; Bytes: the allowed length.
  double low = 0;
  double high = 0;
  // The default in line form; empty: none (then the key is optional unless
  // required, and the model's check may derive a value).
  std::string_view fallback{};
  bool required = false;
  // Can change on a running part (the control API's set).
  bool live = false;
  // Integers shown in hex in messages (addresses, ids).
  bool hex = false;
  std::string_view unit{};  // "ms", "degrees C", "bytes"
  std::string_view doc{};
  std::vector<std::string_view> choices{};  // Choice: the words allowed
};

// State of a running part the control API reads, by name.
struct StateInfo {
  std::string_view name{};
  std::string_view doc{};
};

class ParamSet {
 public:
  using Value = std::variant<std::int64_t, double, std::vector<std::uint8_t>, std::string>;

  bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
  // The value of `name`; 0, 0.0, empty when absent or of another type.
  std::int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;
  const std::vector<std::uint8_t>& bytes(std::string_view name) const;
  const std::string& text(std::string_view name) const;
  void set(std::string_view name, Value value) { values_.insert_or_assign(std::string(name), std::move(value)); }
  const std::map<std::string, Value, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, Value, std::less<>> values_;
};

// What is wrong with a part's parameters: the key and the message.
struct ParamError {
  std::string key;
  std::string message;
};

// The fields of one line: key -> value text.
using Fields = std::map<std::string, std::string, std::less<>>;

struct PartModel {
  BusKind bus = BusKind::I2c;
  std::string_view kind{};     // scene name: [[<bus>.<kind>]]
  std::string_view title{};    // for messages: "24xx EEPROM"
  std::string_view summary{};  // one line for listings and docs
  std::vector<ParamInfo> params{};
  std::vector<StateInfo> state{};
  // What the parameters must satisfy together, and values derived from
  // others; empty: nothing beyond each parameter's own range.
  std::function<bool(ParamSet&, ParamError&)> check{};
  // The factory of the model's bus (exactly one is set).
  std::function<std::unique_ptr<I2cTarget>(const ParamSet&, const PartContext&)> makeI2c{};
  std::function<std::unique_ptr<SpiDevice>(const ParamSet&, const PartContext&)> makeSpi{};
  std::function<std::unique_ptr<I3cDevice>(const ParamSet&, const PartContext&)> makeI3c{};

  const ParamInfo* param(std::string_view name) const;
};

// Adds a model to the table; false (and nothing added) when its bus and
// kind are taken, or it has no factory for its bus.
bool registerPartModel(PartModel model);
const PartModel* findPartModel(BusKind bus, std::string_view kind);
// Every registered model, by bus then kind.
std::vector<const PartModel*> partModels();

enum class ParamUse { Build, Live };

// Reads `params` out of `fields` (taking each key it reads) into `out`, with
// the defaults of those not given. ParamUse::Live reads only the given keys,
// and refuses those not marked live (naming `owner`, the part's title).
// Fields not in `params` are left for the caller to refuse.
bool readParams(std::span<const ParamInfo> params, Fields& fields, ParamSet& out, ParamError& error,
                ParamUse use = ParamUse::Build, std::string_view owner = "part");
// The same for a model's table, followed by the model's check (Build only).
bool readParams(const PartModel& model, Fields& fields, ParamSet& out, ParamError& error,
                ParamUse use = ParamUse::Build);

// The keys that place a part on its bus, the same for every model of the
// bus: I2C bus and address; SPI chip select; I3C PID, static address, BCR,
// DCR, MWL, MRL and maximum IBI payload.
std::span<const ParamInfo> placeParams(BusKind bus);

// Range text as messages show it: "0x08..0x77", "1..65536".
std::string rangeText(const ParamInfo& param);

// The table as JSON, for the Python package: {"places": {"i2c": [param...],
// ...}, "models": [{"bus", "kind", "title", "summary", "params": [param...],
// "state": [{"name", "doc"}...]}...]}, a param being {"name", "type", "low",
// "high", "default", "required", "live", "hex", "unit", "doc", "choices"}.
std::string partModelsJson();

}  // namespace vadapter
