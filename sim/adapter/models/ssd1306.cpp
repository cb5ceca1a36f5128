#include "sim/adapter/models/ssd1306.h"

#include <string_view>

#include "sim/adapter/part_registry.h"

namespace vadapter {

namespace {

constexpr std::uint8_t kContinuation = 0x80;  // Co: one byte, then another control byte
constexpr std::uint8_t kData = 0x40;          // D/C#: display data, else commands
constexpr std::uint8_t kStatusDisplayOff = 0x40;
constexpr unsigned kComs = 64;
constexpr unsigned kMinMultiplex = 15;  // ratios of 16 and up

// Bytes of a command with its parameters.
std::size_t commandLength(std::uint8_t first) {
  switch (first) {
    case 0x20:  // memory addressing mode
    case 0x81:  // contrast
    case 0x8D:  // charge pump
    case 0xA8:  // multiplex ratio
    case 0xD3:  // display offset
    case 0xD5:  // clock divide and oscillator
    case 0xD9:  // pre-charge period
    case 0xDA:  // COM pins
    case 0xDB:  // VCOMH deselect level
    case 0xAD:  // internal current reference (later revisions of the part)
      return 2;
    case 0x21:  // column range
    case 0x22:  // page range
    case 0xA3:  // vertical scroll area
      return 3;
    case 0x29:  // vertical and horizontal scroll set-up
    case 0x2A:
      return 6;
    case 0x26:  // horizontal scroll set-up
    case 0x27:
      return 7;
    default:
      return 1;
  }
}

}  // namespace

Ssd1306::Ssd1306(bool externalVcc) : externalVcc_(externalVcc) {}

void Ssd1306::receive(std::span<const std::uint8_t> bytes, bool) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t control = bytes[i++];
    const bool isData = (control & kData) != 0;
    const std::size_t end = (control & kContinuation) != 0 ? std::min(i + 1, bytes.size()) : bytes.size();
    for (; i < end; ++i) {
      if (isData) {
        data(bytes[i]);
      } else {
        command(bytes[i]);
      }
    }
  }
}

void Ssd1306::transmit(std::span<std::uint8_t> out, bool) {
  for (std::uint8_t& byte : out) byte = displayOn_ ? 0 : kStatusDisplayOff;
}

void Ssd1306::command(std::uint8_t byte) {
  if (pending_.empty()) pendingLength_ = commandLength(byte);
  pending_.push_back(byte);
  if (pending_.size() < pendingLength_) return;
  run(pending_);
  pending_.clear();
}

void Ssd1306::run(std::span<const std::uint8_t> c) {
  const std::uint8_t op = c[0];
  if (op <= 0x0F) {  // lower nibble of the page mode's column
    if (mode_ != 2) return;
    pageModeColumn_ = (pageModeColumn_ & 0x70) | op;
    column_ = pageModeColumn_;
  } else if (op <= 0x1F) {  // higher nibble
    if (mode_ != 2) return;
    pageModeColumn_ = (pageModeColumn_ & 0x0F) | ((op & 0x07u) << 4);
    column_ = pageModeColumn_;
  } else if (op >= 0x40 && op <= 0x7F) {
    startLine_ = op & 0x3Fu;
  } else if (op >= 0xB0 && op <= 0xB7) {
    if (mode_ == 2) page_ = op & 0x07u;
  } else if (op >= 0xC0 && op <= 0xCF) {
    comRemap_ = (op & 0x08) != 0;
  } else {
    switch (op) {
      case 0x20:
        if ((c[1] & 0x03) != 3) mode_ = c[1] & 0x03u;  // 3 is not a mode
        break;
      case 0x21:
        columnStart_ = c[1] & 0x7Fu;
        columnEnd_ = c[2] & 0x7Fu;
        column_ = columnStart_;
        break;
      case 0x22:
        pageStart_ = c[1] & 0x07u;
        pageEnd_ = c[2] & 0x07u;
        page_ = pageStart_;
        break;
      case 0x81:
        contrast_ = c[1];
        break;
      case 0x8D:
        chargePump_ = (c[1] & 0x04) != 0;
        break;
      case 0xA0:
      case 0xA1:
        segmentRemap_ = op == 0xA1;
        break;
      case 0xA4:
      case 0xA5:
        entireOn_ = op == 0xA5;
        break;
      case 0xA6:
      case 0xA7:
        inverse_ = op == 0xA7;
        break;
      case 0xA8:
        if ((c[1] & 0x3Fu) >= kMinMultiplex) multiplex_ = c[1] & 0x3Fu;
        break;
      case 0xAE:
      case 0xAF:
        displayOn_ = op == 0xAF;
        break;
      case 0xD3:
        offset_ = c[1] & 0x3Fu;
        break;
      case 0xDA:
        comPins_ = c[1] & 0x30;
        break;
      default:  // scrolling, timing, NOP, and what the controller does not know
        break;
    }
  }
}

void Ssd1306::data(std::uint8_t byte) {
  ram_[page_ * kWidth + column_] = byte;
  switch (mode_) {
    case 0:  // horizontal: along the page, then the next page
      if (++column_ > columnEnd_) {
        column_ = columnStart_;
        if (++page_ > pageEnd_) page_ = pageStart_;
      }
      break;
    case 1:  // vertical: down the column, then the next column
      if (++page_ > pageEnd_) {
        page_ = pageStart_;
        if (++column_ > columnEnd_) column_ = columnStart_;
      }
      break;
    default:  // page: along the page, back to its start column at the end
      if (++column_ >= static_cast<unsigned>(kWidth)) column_ = pageModeColumn_;
      break;
  }
}

std::vector<std::uint8_t> Ssd1306::picture() const {
  std::vector<std::uint8_t> glass(static_cast<std::size_t>(kWidth) * kHeight, 0);
  if (!lit()) return glass;
  // Segment current grows with the contrast step; even step 0 glows faintly.
  const auto level = static_cast<std::uint8_t>(((contrast_ + 1u) * 255u + 128u) / 256u);
  const unsigned rows = multiplex_ + 1;
  for (unsigned r = 0; r < rows; ++r) {
    // The row counter drives a COM output: shifted by the offset, counted
    // the other way with the scan direction remapped.
    const unsigned shifted = (r + kComs - offset_) % kComs;
    const unsigned com = comRemap_ ? (rows - 1 + kComs - shifted) % kComs : shifted;
    // The COM pin configuration takes outputs to the pads: alternating the
    // two sides, and the sides swapped by the left/right remap.
    unsigned pad = (comPins_ & 0x10) != 0 ? (com % 2 == 0 ? com / 2 : kComs / 2 + com / 2) : com;
    if ((comPins_ & 0x20) != 0) pad = (pad + kComs / 2) % kComs;
    // The module's rows take the pads of the two sides in turn, the last
    // row on top.
    const unsigned row = pad < kComs / 2 ? 2 * pad : 2 * (pad - kComs / 2) + 1;
    const unsigned y = kHeight - 1 - row;
    const unsigned line = (r + startLine_) % kComs;
    for (unsigned x = 0; x < static_cast<unsigned>(kWidth); ++x) {
      const unsigned segment = kWidth - 1 - x;  // SEG0 is on the right
      const unsigned column = segmentRemap_ ? kWidth - 1 - segment : segment;
      const bool set = ((ram_[(line / 8) * kWidth + column] >> (line % 8)) & 1) != 0;
      if (entireOn_ || set != inverse_) glass[y * kWidth + x] = level;
    }
  }
  return glass;
}

bool Ssd1306::readState(std::string_view name, std::vector<std::uint8_t>& out) const {
  if (name == "gddram") {
    out.assign(ram_.begin(), ram_.end());
    return true;
  }
  if (name != "picture") return false;
  constexpr std::string_view kHeader = "P5\n128 64\n255\n";
  static_assert(kWidth == 128 && kHeight == 64, "the header names the size");
  const auto glass = picture();
  out.assign(kHeader.begin(), kHeader.end());
  out.insert(out.end(), glass.begin(), glass.end());
  return true;
}

namespace {

[[maybe_unused]] const bool kRegistered = registerPartModel({
    .bus = BusKind::I2c,
    .kind = "ssd1306",
    .title = "SSD1306",
    .summary = "SSD1306 OLED controller with a 128x64 panel: commands and display data, addressing modes, "
               "and the picture the glass shows",
    .params = {{.name = "external_vcc",
                .type = ParamType::Bool,
                .fallback = "0",
                .doc = "the panel is supplied from outside (else it lights only with the charge pump on)"}},
    .state = {{.name = "picture", .doc = "what the glass shows: a PGM image (P5, 128x64, 0 dark, 1..255 lit)"},
              {.name = "gddram", .doc = "the display RAM: 8 pages of 128 bytes, bit 0 the top row of a page"}},
    .makeI2c = [](const ParamSet& p,
                  const PartContext&) { return std::make_unique<Ssd1306>(p.integer("external_vcc") != 0); },
});

}  // namespace

}  // namespace vadapter
