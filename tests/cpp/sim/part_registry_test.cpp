// The model registry: every model is built from its table alone, and the
// table reads and refuses parameters the same way for every model.
#include "sim/adapter/part_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vadapter {
namespace {

// Builds a model with nothing but its defaults (and a place's required
// keys, which are not the model's).
std::unique_ptr<Part> buildWithDefaults(const PartModel& model) {
  Fields none;
  ParamSet params;
  ParamError error;
  // EXPECT rather than ASSERT because ASSERT macros need a void function; after a failure the part
  // is still built from whatever params holds.
  EXPECT_TRUE(readParams(model, none, params, error)) << model.kind << ": " << error.key << ": " << error.message;
  // A default-constructed context.
  const PartContext context;
  // The factory used is the one matching the model's bus.
  switch (model.bus) {
    case BusKind::I2c:
      return model.makeI2c(params, context);
    case BusKind::Spi:
      return model.makeSpi(params, context);
    case BusKind::I3c:
      return model.makeI3c(params, context);
  }
  // Reached only for a bus value outside the three cases; the caller's ASSERT_NE then fails.
  return nullptr;
}

TEST(PartRegistry, HoldsEveryModelEachBuiltFromItsDefaults) {
  std::vector<std::string> names;
  for (const PartModel* model : partModels()) {
    // Names take the form bus.kind, as in i2c.lm75 below.
    names.push_back(std::string(busName(model->bus)) + "." + std::string(model->kind));
    const auto part = buildWithDefaults(*model);
    ASSERT_NE(part, nullptr) << names.back();
    // A built part reports the model's title as its kind.
    EXPECT_EQ(part->kind(), model->title);
    // Every state its table names can be read.
    for (const StateInfo& state : model->state) {
      std::vector<std::uint8_t> out;
      EXPECT_TRUE(part->readState(state.name, out)) << names.back() << " " << state.name;
    }
  }
  // The simulator's own four (this binary adds a model of its own, model_fit_test.cpp).
  for (const char* name : {"i2c.eeprom", "i2c.lm75", "spi.flash", "i3c.target"}) {
    // Other registered models may be present; only these four must be.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST(PartRegistry, RefusesASecondModelOfTheSameKindAndOneWithoutFactory) {
  // eeprom is already registered on I2C, so a second one is refused even with a factory.
  EXPECT_FALSE(
      registerPartModel({.bus = BusKind::I2c, .kind = "eeprom", .makeI2c = [](const ParamSet&, const PartContext&) {
                           return std::unique_ptr<I2cTarget>();
                         }}));
  // A model with no factory is refused, and it cannot be found afterwards.
  EXPECT_FALSE(registerPartModel({.bus = BusKind::Spi, .kind = "nothing"}));
  EXPECT_EQ(findPartModel(BusKind::Spi, "nothing"), nullptr);
}

// A field written as key=value, or -needed, with the key and message prefix its failure must give.
struct ParamCase {
  std::string text;
  std::string key;
  std::string message;  // empty: accepted
};

class ParamForms : public ::testing::TestWithParam<ParamCase> {};

const std::vector<ParamInfo>& sampleParams() {
  // Built once; covers each parameter type, with bounds, a hex integer, a unit, a fallback and a
  // required key.
  static const std::vector<ParamInfo> params{
      {.name = "count", .low = 1, .high = 10, .fallback = "2"},
      {.name = "address", .low = 0x08, .high = 0x77, .hex = true},
      {.name = "delay_ms", .type = ParamType::Real, .low = 0, .high = 50, .unit = "ms"},
      {.name = "on", .type = ParamType::Bool},
      {.name = "id", .type = ParamType::Bytes, .low = 2, .high = 2},
      {.name = "data", .type = ParamType::Bytes, .low = 0, .high = 4},
      {.name = "speed", .type = ParamType::Choice, .choices = {"slow", "fast"}},
      {.name = "needed", .low = 0, .high = 1, .required = true},
  };
  return params;
}

TEST_P(ParamForms, AreReadOrRefusedNamingTheKey) {
  // needed is required, so it is given in every case but -needed; without it every case would fail
  // on it.
  Fields fields{{"needed", "0"}};
  const std::string& text = GetParam().text;
  const auto eq = text.find('=');
  // The case's key=value is added, replacing any earlier value for that key.
  if (eq != std::string::npos) fields.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
  if (text == "-needed") fields.erase("needed");
  ParamSet out;
  ParamError error;
  const bool ok = readParams(sampleParams(), fields, out, error);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(ok) << error.key << ": " << error.message;
    // count has the fallback 2, so it is present whether or not the case set it.
    EXPECT_TRUE(out.has("count"));  // given, or its default
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.key, GetParam().key);
    // rfind at position 0 tests for a prefix, so not an integer matches a longer message that goes
    // on.
    EXPECT_EQ(error.message.rfind(GetParam().message, 0), 0u) << error.message;
  }
}

// count=0x0A is accepted as 10 though count is not hex; 99999999999999999999 overflows and reads
// as not an integer; the hex parameter address gives its bounds in hex.
INSTANTIATE_TEST_SUITE_P(Cases, ParamForms,
                         ::testing::Values(ParamCase{"count=0x0A", "", ""},
                                           ParamCase{"count=11", "count", "11 is outside 1..10"},
                                           ParamCase{"count=-1", "count", "-1 is outside 1..10"},
                                           ParamCase{"count=ten", "count", "not an integer: ten"},
                                           ParamCase{"count=99999999999999999999", "count", "not an integer"},
                                           ParamCase{"address=0x157", "address", "0x157 is outside 0x08..0x77"},
                                           ParamCase{"delay_ms=0.25", "", ""}, ParamCase{"delay_ms=1e-3", "", ""},
                                           ParamCase{"delay_ms=-0.5", "delay_ms", "-0.5 is outside 0..50 ms"},
                                           ParamCase{"delay_ms=inf", "delay_ms", "not a finite number"},
                                           ParamCase{"delay_ms=nan", "delay_ms", "not a finite number"},
                                           ParamCase{"on=1", "", ""}, ParamCase{"on=2", "on", "expected true or false"},
                                           ParamCase{"id=ef40", "", ""},
                                           ParamCase{"id=ef", "id", "expected exactly 2 bytes, got 1"},
                                           ParamCase{"id=e", "id", "not an even number of hex digits"},
                                           ParamCase{"data=0102030405", "data", "holds 5 bytes, more than 4"},
                                           ParamCase{"speed=fast", "", ""},
                                           ParamCase{"speed=warp", "speed", "expected one of slow, fast; got warp"},
                                           ParamCase{"-needed", "needed", "missing"}));

TEST(PartRegistry, LiveUseTakesOnlyLiveParameters) {
  const PartModel* lm75 = findPartModel(BusKind::I2c, "lm75");
  ASSERT_NE(lm75, nullptr);
  Fields fields{{"temperature", "30.5"}};
  ParamSet out;
  ParamError error;
  // ParamUse::Live accepts temperature, a live parameter of lm75.
  ASSERT_TRUE(readParams(*lm75, fields, out, error, ParamUse::Live));
  EXPECT_EQ(out.real("temperature"), 30.5);
  const PartModel* eeprom = findPartModel(BusKind::I2c, "eeprom");
  ASSERT_NE(eeprom, nullptr);
  Fields size{{"size", "512"}};
  // size is not live, so the live read refuses it, naming the model's title in the message.
  EXPECT_FALSE(readParams(*eeprom, size, out, error, ParamUse::Live));
  EXPECT_EQ(error.key, "size");
  EXPECT_EQ(error.message, "cannot change on a running 24xx EEPROM (only its live parameters can)");
}

TEST(PartRegistry, JsonNamesEveryModelAndItsParameters) {
  // Checked by searching the text for each kind and parameter name, not by parsing it.
  const std::string json = partModelsJson();
  for (const PartModel* model : partModels()) {
    EXPECT_NE(json.find("\"kind\":\"" + std::string(model->kind) + "\""), std::string::npos) << model->kind;
    for (const ParamInfo& p : model->params) {
      EXPECT_NE(json.find("\"name\":\"" + std::string(p.name) + "\""), std::string::npos) << p.name;
    }
  }
  // The JSON also holds a places object, with chip_select among the names.
  EXPECT_NE(json.find("\"places\":{"), std::string::npos);
  EXPECT_NE(json.find("\"name\":\"chip_select\""), std::string::npos);
}

}  // namespace
}  // namespace vadapter
