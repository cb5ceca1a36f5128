// The SSD1306 model: control bytes, commands and their parameters, the
// addressing modes, and the picture the panel shows under each setting.
#include "sim/adapter/models/ssd1306.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/adapter/part_registry.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCommands = 0x00;
constexpr std::uint8_t kData = 0x40;

void commands(Ssd1306& panel, Bytes bytes) {
  bytes.insert(bytes.begin(), kCommands);
  panel.receive(bytes, true);
}

void data(Ssd1306& panel, Bytes bytes) {
  bytes.insert(bytes.begin(), kData);
  panel.receive(bytes, true);
}

// The set-up of the common 128x64 modules: charge pump on, horizontal
// addressing, segment remap, COM scan from the bottom, alternative COM pins.
void setUp(Ssd1306& panel) {
  commands(panel, {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA1,
                   0xC8, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0xAF});
}

bool litAt(const Ssd1306& panel, int x, int y) { return panel.picture()[y * Ssd1306::kWidth + x] != 0; }

int litCount(const Ssd1306& panel) {
  const auto glass = panel.picture();
  return static_cast<int>(std::count_if(glass.begin(), glass.end(), [](std::uint8_t v) { return v != 0; }));
}

// One pixel in the display RAM: column x, row y of the RAM.
void setRamPixel(Ssd1306& panel, int x, int y) {
  commands(panel, {0x21, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x), 0x22,
                   static_cast<std::uint8_t>(y / 8), static_cast<std::uint8_t>(y / 8)});
  data(panel, {static_cast<std::uint8_t>(1u << (y % 8))});
}

// A case's name as a test name.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& test) {
  std::string name = test.param.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

TEST(Ssd1306, TheUsualSetUpShowsTheRamAsItIs) {
  Ssd1306 panel;
  setUp(panel);
  commands(panel, {0x21, 0, 127, 0x22, 0, 7});
  Bytes frame(Ssd1306::kWidth * Ssd1306::kPages);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7));
  data(panel, frame);
  const auto glass = panel.picture();
  for (int y = 0; y < Ssd1306::kHeight; ++y) {
    for (int x = 0; x < Ssd1306::kWidth; ++x) {
      const bool set = ((frame[(y / 8) * Ssd1306::kWidth + x] >> (y % 8)) & 1) != 0;
      ASSERT_EQ(glass[y * Ssd1306::kWidth + x] != 0, set) << "x " << x << " y " << y;
    }
  }
}

struct AddressingCase {
  std::string name;
  Bytes setup;  // commands after the usual set-up
  std::size_t count;
  // Where bytes 0, 1, ... land: (page, column).
  std::vector<std::pair<int, int>> places;
};

class Ssd1306Addressing : public ::testing::TestWithParam<AddressingCase> {};

TEST_P(Ssd1306Addressing, DataMovesThePointerByTheMode) {
  const AddressingCase& c = GetParam();
  Ssd1306 panel;
  setUp(panel);
  commands(panel, c.setup);
  Bytes bytes(c.count);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  data(panel, bytes);
  const auto& ram = panel.gddram();
  // The last byte written to a place is what it holds.
  std::vector<std::uint8_t> wanted(ram.size(), 0);
  for (std::size_t i = 0; i < c.places.size(); ++i) {
    wanted[c.places[i].first * Ssd1306::kWidth + c.places[i].second] = bytes[i];
  }
  EXPECT_TRUE(std::equal(ram.begin(), ram.end(), wanted.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ssd1306Addressing,
    ::testing::Values(
        AddressingCase{"horizontal",
                       {0x21, 10, 12, 0x22, 2, 3},
                       7,
                       {{2, 10}, {2, 11}, {2, 12}, {3, 10}, {3, 11}, {3, 12}, {2, 10}}},  // back to the start
        AddressingCase{
            "vertical", {0x20, 0x01, 0x21, 10, 11, 0x22, 6, 7}, 5, {{6, 10}, {7, 10}, {6, 11}, {7, 11}, {6, 10}}},
        AddressingCase{"page", {0x20, 0x02, 0xB5, 0x0E, 0x17}, 3, {{5, 126}, {5, 127}, {5, 126}}},  // stays in page
        AddressingCase{"page commands ignored elsewhere", {0xB5, 0x05, 0x21, 3, 3, 0x22, 1, 1}, 2, {{1, 3}, {1, 3}}},
        AddressingCase{"mode 3 is no mode", {0x20, 0x03, 0x21, 0, 1, 0x22, 0, 0}, 3, {{0, 0}, {0, 1}, {0, 0}}},
        AddressingCase{"a range backwards", {0x21, 100, 20, 0x22, 7, 7}, 2, {{7, 100}, {7, 100}}}),
    caseName<AddressingCase>);

struct PictureCase {
  std::string name;
  Bytes setup;  // commands after the usual set-up and the pixel at (3, 5)
  int x;        // where that pixel shows (-1: nowhere)
  int y;
  int litPixels;  // how many pixels are lit in all
};

class Ssd1306Picture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Ssd1306Picture, SettingsActOnTheGlass) {
  const PictureCase& c = GetParam();
  Ssd1306 panel;
  setUp(panel);
  setRamPixel(panel, 3, 5);
  commands(panel, c.setup);
  if (c.x >= 0) {
    EXPECT_TRUE(litAt(panel, c.x, c.y));
  }
  EXPECT_EQ(litCount(panel), c.litPixels);
}

constexpr int kAll = Ssd1306::kWidth * Ssd1306::kHeight;

INSTANTIATE_TEST_SUITE_P(
    Cases, Ssd1306Picture,
    ::testing::Values(PictureCase{"as_written", {}, 3, 5, 1}, PictureCase{"segment_remap_off", {0xA0}, 124, 5, 1},
                      PictureCase{"com_scan_up", {0xC0}, 3, 58, 1}, PictureCase{"start_line", {0x41}, 3, 4, 1},
                      PictureCase{"start_line_wraps", {0x7F}, 3, 6, 1},
                      PictureCase{"inverse", {0xA7}, -1, -1, kAll - 1},
                      PictureCase{"entire_display_on", {0xA5}, 3, 5, kAll},
                      PictureCase{"display_off", {0xAE}, -1, -1, 0},
                      PictureCase{"charge_pump_off", {0x8D, 0x10}, -1, -1, 0},
                      PictureCase{"sequential_com_pins", {0xDA, 0x02}, 3, 10, 1},
                      PictureCase{"multiplex_leaves_rows_dark", {0xA8, 0x1F, 0xA7}, -1, -1, kAll / 2 - 1},
                      PictureCase{"multiplex_under_16_ignored", {0xA8, 0x0E, 0xA7}, -1, -1, kAll - 1},
                      PictureCase{"unknown_commands_ignored", {0xFE, 0x2E, 0xE3}, 3, 5, 1}),
    caseName<PictureCase>);

TEST(Ssd1306, ContrastSetsTheBrightnessOfLitPixels) {
  Ssd1306 panel;
  setUp(panel);
  setRamPixel(panel, 0, 0);
  for (const auto& [contrast, level] : {std::pair{0x00, 1}, std::pair{0x7F, 128}, std::pair{0xFF, 255}}) {
    commands(panel, {0x81, static_cast<std::uint8_t>(contrast)});
    EXPECT_EQ(panel.picture()[0], level) << "contrast " << contrast;
  }
}

TEST(Ssd1306, ExternalVccLightsWithoutTheChargePump) {
  Ssd1306 panel(true);
  commands(panel, {0x20, 0x00, 0xA1, 0xC8, 0xAF});
  setRamPixel(panel, 7, 9);
  EXPECT_TRUE(litAt(panel, 7, 9));
  EXPECT_EQ(litCount(panel), 1);
}

TEST(Ssd1306, ControlBytesAndCommandsSplitAcrossMessages) {
  Ssd1306 panel(true);
  // Co set: one byte, then the next control byte (a command, then data).
  panel.receive(Bytes{0x80, 0xA1, 0x80, 0xC8, 0x80, 0xAF, 0xC0, 0x81, 0x00, 0xA7}, true);
  EXPECT_EQ(panel.gddram()[0], 0x81);
  EXPECT_EQ(litCount(panel), kAll - 2);  // the last control byte took the rest as commands: inverse
  // A command's parameter may come in the next message.
  commands(panel, {0x81});
  commands(panel, {0x10});
  commands(panel, {0xA6});
  EXPECT_EQ(panel.picture()[0], 17);  // contrast 0x10
}

TEST(Ssd1306, ReadingGivesTheStatus) {
  Ssd1306 panel;
  Bytes status(2);
  panel.transmit(status, true);
  EXPECT_EQ(status, (Bytes{0x40, 0x40}));  // display off
  setUp(panel);
  panel.transmit(status, true);
  EXPECT_EQ(status, (Bytes{0x00, 0x00}));
}

TEST(Ssd1306, StateIsThePictureAndTheRam) {
  Ssd1306 panel;
  setUp(panel);
  setRamPixel(panel, 127, 63);
  Bytes state;
  ASSERT_TRUE(panel.readState("picture", state));
  const std::string header = "P5\n128 64\n255\n";
  ASSERT_EQ(state.size(), header.size() + kAll);
  EXPECT_EQ(std::string(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
  EXPECT_NE(state.back(), 0);
  ASSERT_TRUE(panel.readState("gddram", state));
  ASSERT_EQ(state.size(), 1024u);
  EXPECT_EQ(state.back(), 0x80);
  EXPECT_FALSE(panel.readState("memory", state));
  const PartModel* model = findPartModel(BusKind::I2c, "ssd1306");
  ASSERT_NE(model, nullptr);
  ASSERT_NE(model->param("external_vcc"), nullptr);
  EXPECT_EQ(model->state.size(), 2u);
}

}  // namespace
}  // namespace vadapter
