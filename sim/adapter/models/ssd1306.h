// An SSD1306-style OLED controller on I2C driving a 128x64 panel, as Solomon
// Systech's datasheet describes it, and the picture that panel shows.
//
// Every write message starts with a control byte: bit 6 (D/C#) says whether
// commands or display data follow, bit 7 (Co) whether only one byte follows
// before the next control byte (1) or all the rest of the message (0). A
// command's parameter bytes may come in later messages; the controller
// waits for them. Display data fills the 128 x 8 pages of GDDRAM (one byte
// is a column of eight pixels, the least significant bit on top) at the
// address pointer, which moves by the addressing mode: page (the power-on
// mode; 0x00-0x1F and 0xB0-0xB7 place the pointer), horizontal or vertical
// (within the ranges of 0x21 and 0x22). A read returns the status byte
// (bit 6 set while the display is off).
//
// The panel is wired as on the common 128x64 modules: the usual set-up
// (segment remap 0xA1, COM scan 0xC8, alternative COM pins 0xDA 0x12) shows
// GDDRAM column x, row y at the glass's x, y from the top left. The picture
// follows display on/off (0xAE/0xAF), the charge pump (0x8D: without an
// external VCC the panel stays dark until it is on), contrast (0x81: the
// brightness of a lit pixel), entire display on (0xA5), inverse (0xA7),
// segment remap (0xA0/0xA1), COM scan direction (0xC0/0xC8), multiplex
// ratio (0xA8: rows past it are not driven), display offset (0xD3), start
// line (0x40-0x7F) and COM pin configuration (0xDA). Scrolling, clock and
// timing commands are taken with their parameters; the picture does not
// scroll. Commands the controller does not know, and parameters outside
// their range (a multiplex ratio under 16, addressing mode 3), are ignored.
// Errors: none. Threading: see I2cTarget.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/adapter/i2c_target.h"

namespace vadapter {

class Ssd1306 final : public I2cTarget {
 public:
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;
  static constexpr int kPages = kHeight / 8;

  // externalVcc: the panel's supply comes from outside, so it lights
  // without the internal charge pump.
  explicit Ssd1306(bool externalVcc = false);

  void receive(std::span<const std::uint8_t> bytes, bool stop) override;
  void transmit(std::span<std::uint8_t> out, bool stop) override;
  std::string kind() const override { return "SSD1306"; }
  // "picture": what the glass shows, as a binary PGM image (P5, 128x64,
  // maxval 255): a dark pixel is 0, a lit one has the brightness the
  // contrast gives (1..255). "gddram": the display RAM, page by page, 128
  // bytes each.
  bool readState(std::string_view name, std::vector<std::uint8_t>& out) const override;

  // The glass, row by row from the top, kWidth bytes each (0 dark).
  std::vector<std::uint8_t> picture() const;
  const std::array<std::uint8_t, kWidth * kPages>& gddram() const { return ram_; }

 private:
  void command(std::uint8_t byte);
  void run(std::span<const std::uint8_t> command);
  void data(std::uint8_t byte);
  bool lit() const { return displayOn_ && (chargePump_ || externalVcc_); }

  bool externalVcc_;
  std::array<std::uint8_t, kWidth * kPages> ram_{};
  // A command waiting for its parameter bytes.
  std::vector<std::uint8_t> pending_;
  std::size_t pendingLength_ = 0;
  // Address pointer and ranges.
  unsigned mode_ = 2;  // 0 horizontal, 1 vertical, 2 page
  unsigned column_ = 0;
  unsigned page_ = 0;
  unsigned pageModeColumn_ = 0;  // the column start of page addressing
  unsigned columnStart_ = 0;
  unsigned columnEnd_ = kWidth - 1;
  unsigned pageStart_ = 0;
  unsigned pageEnd_ = kPages - 1;
  // Display settings at their power-on values.
  std::uint8_t contrast_ = 0x7F;
  bool entireOn_ = false;
  bool inverse_ = false;
  bool displayOn_ = false;
  bool segmentRemap_ = false;
  bool comRemap_ = false;
  unsigned multiplex_ = 63;  // the ratio minus one
  unsigned offset_ = 0;
  unsigned startLine_ = 0;
  std::uint8_t comPins_ = 0x12;
  bool chargePump_ = false;
};

}  // namespace vadapter
