// A 25-series SPI NOR flash with the command set and status registers of a
// common 16 MiB part (W25Q128 class), on one chip select. One transfer is one
// chip-select assertion: the first byte shifted in is the instruction, and
// addresses are 24-bit.
//
//   0x9F JEDEC id; 0x90 manufacturer and device id (address 0: manufacturer
//   first, 1: device first); 0xAB release from power-down, and device id after
//   three dummy bytes; 0xB9 power-down (only 0xAB is taken then);
//   0x5A SFDP (24-bit address, one dummy byte: a JESD216B table);
//   0x03 read, 0x0B fast read (one dummy byte after the address);
//   0x06/0x04 write enable/disable, 0x50 volatile status write enable;
//   0x05/0x35/0x15 read status registers 1/2/3;
//   0x01 write status 1 (and 2, given a second byte), 0x31/0x11 write status
//   2/3; 0x02 page program (can only clear bits, wraps inside its 256-byte
//   page); 0x20 4 KiB sector, 0x52 32 KiB and 0xD8 64 KiB block erase; 0x60 and
//   0xC7 chip erase; 0x66 then 0x99 software reset.
//
// Status register 1: bit 0 WIP (busy), bit 1 WEL, bits 2-4 BP0-BP2, bit 5 TB,
// bit 6 SEC, bit 7 SRP0; status register 2: bit 1 QE, bits 3-5 LB1-LB3
// (one-time: set only), bit 6 CMP. The block-protect bits select a protected
// range at the top (TB 0) or bottom (TB 1): 1/64 to all of the memory, or 4
// to 32 KiB sectors with SEC, inverted by CMP; program and erase that touch it
// are not executed (chip erase: when anything is protected).
//
// Program, erase and a non-volatile status write need WEL and take their time
// (tPP, tSE, tBE, tCE, tW, scaled by the scene's time_scale): WIP and WEL stay
// set until it has passed, and meanwhile every instruction other than the
// status reads is ignored, as on the part. WEL clears when the operation
// ends. An ignored instruction, or nothing selected, shifts out 0xFF.
// Errors: none. Threading: adapter lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/adapter/spi_device.h"

namespace vadapter {

// Typical times of the part's datasheet, in milliseconds.
struct NorFlashTimings {
  double pageProgram = 0.7;
  double sectorErase = 45;
  double blockErase32k = 120;
  double blockErase64k = 150;
  double chipErase = 40000;
  double writeStatus = 10;
};

class NorFlash final : public SpiDevice {
 public:
  static constexpr std::size_t kPageSize = 256;
  static constexpr std::size_t kSectorSize = 4096;

  // `size` is a power of two from 4 KiB to 16 MiB; `deviceId` is what 0x90
  // and 0xAB report.
  NorFlash(std::size_t size, std::array<std::uint8_t, 3> jedecId, std::uint8_t deviceId, NorFlashTimings timings = {},
           PartContext context = {});

  std::vector<std::uint8_t> transfer(std::span<const std::uint8_t> mosi, std::size_t length) override;
  std::string kind() const override { return "NOR flash"; }
  // "memory": the whole memory; "status": status registers 1, 2 and 3.
  bool readState(std::string_view name, std::vector<std::uint8_t>& out) const override;

  void load(std::size_t offset, std::span<const std::uint8_t> data);
  bool writeEnabled() const { return writeEnabled_; }
  bool busy() const;
  std::uint8_t status1() const;
  // The SFDP space (256 bytes) as 0x5A reads it.
  const std::array<std::uint8_t, 256>& sfdp() const { return sfdp_; }
  // Whether any byte of [address, address + length) is write-protected.
  bool isProtected(std::size_t address, std::size_t length) const;

 private:
  // The memory by 4 KiB sector, each allocated when it is first written: an
  // erased sector holds no memory and reads 0xFF, so a 16 MiB part costs next
  // to nothing until it is programmed (filling 16 MiB with 0xFF took most of
  // the time a virtual adapter needs to start), and erasing frees it again.
  class Sectors {
   public:
    explicit Sectors(std::size_t size) : size_(size), sectors_(size / kSectorSize) {}
    std::size_t size() const { return size_; }
    std::uint8_t at(std::size_t address) const;
    // Programming only clears bits; loading sets the byte as it is.
    void program(std::size_t address, std::uint8_t value) { writable(address) &= value; }
    void load(std::size_t address, std::uint8_t value) { writable(address) = value; }
    // The sectors inside [start, start + length) (whole sectors) read 0xFF again.
    void erase(std::size_t start, std::size_t length);
    void copyTo(std::vector<std::uint8_t>& out) const;

   private:
    using Sector = std::array<std::uint8_t, kSectorSize>;
    std::uint8_t& writable(std::size_t address);

    std::size_t size_;
    std::vector<std::unique_ptr<Sector>> sectors_;
  };

  // Ends an operation whose time has passed.
  void settle();
  void startBusy(std::chrono::nanoseconds duration);
  std::size_t address(std::span<const std::uint8_t> mosi) const;
  void erase(std::size_t blockSize, std::size_t at, double milliseconds);
  void writeStatus(std::span<const std::uint8_t> values, unsigned firstRegister);
  void buildSfdp(const NorFlashTimings& typical);

  Sectors memory_;
  std::array<std::uint8_t, 3> jedecId_;
  std::uint8_t deviceId_;
  NorFlashTimings timings_;
  PartContext context_;
  std::array<std::uint8_t, 256> sfdp_{};
  std::uint8_t status1_ = 0x00;  // bits 2-7 (BP, TB, SEC, SRP0); WIP and WEL are kept apart
  std::uint8_t status2_ = 0x00;
  std::uint8_t status3_ = 0x60;  // output driver strength 25 % (the part's default)
  bool writeEnabled_ = false;
  bool volatileWriteEnabled_ = false;
  bool busy_ = false;
  Clock::time_point busyUntil_{};
  bool poweredDown_ = false;
  bool resetEnabled_ = false;
};

}  // namespace vadapter
