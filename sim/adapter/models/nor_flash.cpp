/*
 * Models a 25-series SPI NOR flash and registers it as the "flash" part model, with checkFlash
 * validating its parameters. Each transfer() is one chip-select assertion. It first settles any
 * timed operation that has ended, then decodes the instruction byte against the power-down, busy
 * and protection state. The memory is kept as 4 KiB sectors that are allocated only when first
 * written. Program, erase and non-volatile status writes mark the part busy until a deadline on
 * the PartContext clock. The SFDP table is built once in the constructor from the typical timings.
 */
#include "sim/adapter/models/nor_flash.h"

#include <algorithm>
#include <cmath>

#include "sim/adapter/part_registry.h"

namespace vadapter {

namespace {
// Instruction opcodes; 0x60 and 0xC7 both do chip erase.
constexpr std::uint8_t kWriteStatus1 = 0x01;
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus1 = 0x05;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kFastRead = 0x0B;
constexpr std::uint8_t kWriteStatus3 = 0x11;
constexpr std::uint8_t kReadStatus3 = 0x15;
constexpr std::uint8_t kSectorErase = 0x20;
constexpr std::uint8_t kWriteStatus2 = 0x31;
constexpr std::uint8_t kReadStatus2 = 0x35;
constexpr std::uint8_t kVolatileWriteEnable = 0x50;
constexpr std::uint8_t kBlockErase32k = 0x52;
constexpr std::uint8_t kReadSfdp = 0x5A;
constexpr std::uint8_t kChipErase = 0x60;
constexpr std::uint8_t kEnableReset = 0x66;
constexpr std::uint8_t kManufacturerDeviceId = 0x90;
constexpr std::uint8_t kReset = 0x99;
constexpr std::uint8_t kJedecId = 0x9F;
constexpr std::uint8_t kReleasePowerDown = 0xAB;
constexpr std::uint8_t kPowerDown = 0xB9;
constexpr std::uint8_t kChipEraseToo = 0xC7;
constexpr std::uint8_t kBlockErase64k = 0xD8;

// Address bytes sit at indices 1-3, so data or a dummy byte starts at index 4.
constexpr std::size_t kAddressEnd = 4;  // instruction + 24-bit address
constexpr std::size_t kBlock32k = 32 * 1024;
constexpr std::size_t kBlock64k = 64 * 1024;

constexpr std::uint8_t kWip = 0x01;
constexpr std::uint8_t kWel = 0x02;
constexpr std::uint8_t kTb = 0x20;
constexpr std::uint8_t kSec = 0x40;
// Shares 0x40 with kSec, but this mask is only ever applied to status2_.
constexpr std::uint8_t kCmp = 0x40;       // status register 2
constexpr std::uint8_t kLockBits = 0x38;  // LB1-LB3: one-time programmable

// SFDP time fields: a count of units, (count + 1) * unit, fitted into
// `countBits` bits with the smallest unit that holds `value`.
struct TimeField {
  // Stored as the count minus one, so 0 means one unit.
  unsigned count = 0;
  // Index into the units list passed to timeField().
  unsigned unit = 0;
};

// Tries units from smallest to largest and takes the first one whose rounded-up count fits in
// 2^countBits. Example: 45 ms with units {1, 16, 128, 1000} and 5 bits (limit 32): 45 > 32, then
// ceil(45/16) = 3, giving count 2 and unit 1, which means 48 ms. A value of 0 still yields count
// 0.
TimeField timeField(double value, std::span<const double> units, unsigned countBits) {
  const double limit = static_cast<double>(1u << countBits);
  for (unsigned u = 0; u < units.size(); ++u) {
    const double counts = std::ceil(value / units[u]);
    if (counts <= limit) return {static_cast<unsigned>(std::max(counts, 1.0)) - 1, u};
  }
  // When even the largest unit is too small, the field saturates at the maximum count of that
  // unit.
  return {(1u << countBits) - 1, static_cast<unsigned>(units.size() - 1)};
}

// Little-endian, as SFDP DWORDs are laid out.
void putDword(std::array<std::uint8_t, 256>& table, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) table[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// Whole sectors only, so that an erase never reaches past the memory.
NorFlash::NorFlash(std::size_t size, std::array<std::uint8_t, 3> jedecId, std::uint8_t deviceId,
                   NorFlashTimings timings, PartContext context)
    : memory_(std::max<std::size_t>((size + kSectorSize - 1) / kSectorSize * kSectorSize, kSectorSize)),
      jedecId_(jedecId),
      deviceId_(deviceId),
      timings_(timings),
      context_(std::move(context)) {
  // memory_ is the first member, so it is already built here and buildSfdp can read its rounded
  // size. Example: a size of 5000 becomes 8192, and 0 becomes 4096.
  buildSfdp(timings);
}

void NorFlash::buildSfdp(const NorFlashTimings& typical) {
  // Every byte not written below, including everything after the 16 DWORDs, reads 0xFF.
  sfdp_.fill(0xFF);
  // Header: signature "SFDP", revision 1.6 (JESD216B), one parameter header.
  const std::array<std::uint8_t, 16> headers{'S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF,
                                             // JEDEC basic flash parameters: 1.6, 16 DWORDs at 0x80.
                                             0x00, 0x06, 0x01, 16, 0x80, 0x00, 0x00, 0xFF};
  std::copy(headers.begin(), headers.end(), sfdp_.begin());
  // DWORD n of the basic table sits at kTable + 4 * (n - 1), which is where the parameter header
  // points.
  constexpr std::size_t kTable = 0x80;
  // 1: 4 KiB erase (0x20) everywhere, write granularity of 64 bytes and
  // more, 3-byte addresses, single-line reads only (the only ones modelled).
  putDword(sfdp_, kTable + 0, 0xFF8020E5u);
  // 2: density in bits, minus one.
  putDword(sfdp_, kTable + 4, static_cast<std::uint32_t>(memory_.size() * 8 - 1));
  putDword(sfdp_, kTable + 8, 0);             // 3, 4: no 1-4-4, 1-1-4, 1-2-2, 1-1-2 reads
  putDword(sfdp_, kTable + 12, 0);            //
  putDword(sfdp_, kTable + 16, 0xFFFFFFEEu);  // 5: no 2-2-2 or 4-4-4 reads
  putDword(sfdp_, kTable + 20, 0x0000FFFFu);  // 6, 7: their parameters, unused
  putDword(sfdp_, kTable + 24, 0x0000FFFFu);
  // 8, 9: erase types 1-3: 4 KiB 0x20, 32 KiB 0x52, 64 KiB 0xD8.
  putDword(sfdp_, kTable + 28, 0x520F200Cu);
  putDword(sfdp_, kTable + 32, 0x0000D810u);
  // 10: typical erase times (units 1 ms, 16 ms, 128 ms, 1 s); maximum ten
  // times typical.
  const std::array<double, 4> eraseUnits{1, 16, 128, 1000};
  // With the default 45 ms this gives count 2 in 16 ms units, which is 48 ms.
  const TimeField sector = timeField(typical.sectorErase, eraseUnits, 5);
  // Default 120 ms: ceil(120/16) = 8, giving count 7 and unit 1, which is 128 ms.
  const TimeField block32 = timeField(typical.blockErase32k, eraseUnits, 5);
  // Default 150 ms: ceil(150/16) = 10, giving count 9 and unit 1, which is 160 ms.
  const TimeField block64 = timeField(typical.blockErase64k, eraseUnits, 5);
  // Counts take 5 bits and units 2 bits: sector at bits 4-10, 32 KiB block at 11-17 and 64 KiB
  // block at 18-24.
  putDword(sfdp_, kTable + 36,
           4u | sector.count << 4 | sector.unit << 9 | block32.count << 11 | block32.unit << 16 | block64.count << 18 |
               block64.unit << 23);
  // 11: 256-byte pages; typical page program (units 8 or 64 us), byte
  // program 32 us and 3 us more per byte, chip erase (16 ms, 256 ms, 4 s,
  // 64 s); maximum six times typical.
  const std::array<double, 2> programUnits{0.008, 0.064};
  const std::array<double, 4> chipUnits{16, 256, 4000, 64000};
  // Default 0.7 ms: 88 units of 8 us is too many, so ceil(0.7/0.064) = 11 is used, giving count 10
  // and unit 1, which is 704 us.
  const TimeField page = timeField(typical.pageProgram, programUnits, 5);
  // Default 40000 ms: 2500 and 157 both exceed 32, so ceil(40000/4000) = 10 is used, giving count
  // 9 and unit 2, which is 40 s.
  const TimeField chip = timeField(typical.chipErase, chipUnits, 5);
  putDword(sfdp_, kTable + 40,
           2u | 8u << 4 | page.count << 8 | page.unit << 13 | 3u << 14 | 1u << 18 | 2u << 19 | chip.count << 24 |
               chip.unit << 29 | 1u << 31);
  putDword(sfdp_, kTable + 44, 0xFFFFFFFFu);  // 12, 13: no program/erase suspend
  putDword(sfdp_, kTable + 48, 0xFFFFFFFFu);
  // 14: deep power-down 0xB9, release 0xAB after 3 us; busy polled with 0x05.
  putDword(sfdp_, kTable + 52, 0xB9u << 23 | 0xABu << 15 | 1u << 13 | 2u << 8 | 1u << 2 | 0x3u);
  // 15: QE is bit 1 of status register 2, written with 0x01 and two bytes.
  putDword(sfdp_, kTable + 56, 0x4u << 20);
  // 16: 3-byte addresses only; reset 0x66 0x99; status register 1 written
  // after 0x06 (non-volatile) or 0x50 (volatile).
  putDword(sfdp_, kTable + 60, 0x10u << 8 | 0x80u | 0x08u);
}

// An unallocated sector reads as erased. The address must already be below the size; callers
// reduce it modulo memory_.size().
std::uint8_t NorFlash::Sectors::at(std::size_t address) const {
  const auto& sector = sectors_[address / kSectorSize];
  return sector ? (*sector)[address % kSectorSize] : std::uint8_t{0xFF};
}

// A new sector is filled with 0xFF first, so its bytes that are not being written still read as
// erased.
std::uint8_t& NorFlash::Sectors::writable(std::size_t address) {
  auto& sector = sectors_[address / kSectorSize];
  if (!sector) {
    sector = std::make_unique<Sector>();
    sector->fill(0xFF);
  }
  return (*sector)[address % kSectorSize];
}

// Only whole sectors inside the range are freed: the end is rounded down and capped at the size.
// Example: start 0x1000 with length 0x8000 frees sectors 1 to 8.
void NorFlash::Sectors::erase(std::size_t start, std::size_t length) {
  const std::size_t end = std::min(start + length, size_) / kSectorSize;
  for (std::size_t index = start / kSectorSize; index < end; ++index) sectors_[index].reset();
}

// Starts from all 0xFF, then overlays each allocated sector at its offset.
void NorFlash::Sectors::copyTo(std::vector<std::uint8_t>& out) const {
  out.assign(size_, 0xFF);
  for (std::size_t index = 0; index < sectors_.size(); ++index) {
    if (sectors_[index]) {
      std::copy(sectors_[index]->begin(), sectors_[index]->end(),
                out.begin() + static_cast<std::ptrdiff_t>(index * kSectorSize));
    }
  }
}

void NorFlash::load(std::size_t offset, std::span<const std::uint8_t> data) {
  // Bytes past the end are dropped. load() sets each byte as given rather than ANDing it the way
  // program() does.
  for (std::size_t i = 0; i < data.size() && offset + i < memory_.size(); ++i) memory_.load(offset + i, data[i]);
}

// busy_ can still be set after the deadline has passed; in that case this reports not busy until
// settle() clears the flag.
bool NorFlash::busy() const { return busy_ && context_.clock->now() < busyUntil_; }

std::uint8_t NorFlash::status1() const {
  // An operation whose time has passed has ended, WEL with it.
  const bool running = busy();
  // WEL shows only while an operation runs or when none is pending. For an operation that has
  // ended but not yet been settled, WEL already reads 0, matching what settle() will do.
  const bool wel = writeEnabled_ && (running || !busy_);
  return static_cast<std::uint8_t>((status1_ & 0xFCu) | (wel ? kWel : 0) | (running ? kWip : 0));
}

void NorFlash::settle() {
  // Called first in transfer(), so an ended operation drops WEL before the next instruction is
  // decoded.
  if (busy_ && !busy()) {
    busy_ = false;
    writeEnabled_ = false;
  }
}

void NorFlash::startBusy(std::chrono::nanoseconds duration) {
  busy_ = true;
  // The deadline is measured on the shared context clock, so busy() compares against that same
  // clock.
  busyUntil_ = context_.clock->now() + duration;
}

bool NorFlash::readState(std::string_view name, std::vector<std::uint8_t>& out) const {
  if (name == "memory") {
    memory_.copyTo(out);
    return true;
  }
  if (name == "status") {
    // status1() is used here rather than status1_, so WIP and WEL are reported as they are live.
    out = {status1(), status2_, status3_};
    return true;
  }
  return false;
}

// Example for 16 MiB with BP=1, SEC=0 and TB=0: the span is size >> 6 = 256 KiB, at the top. BP=6
// gives half the memory, and BP=7 gives all of it. With SEC set, BP 1, 2, 3 and 4-6 give 4, 8, 16
// and 32 KiB.
bool NorFlash::isProtected(std::size_t address, std::size_t length) const {
  const std::size_t size = memory_.size();
  const unsigned bp = (status1_ >> 2) & 0x7u;
  std::size_t start = 0;
  std::size_t span = 0;  // the range the bits select
  if (bp == 7) {
    span = size;
  } else if (bp != 0) {
    // SEC: 4, 8, 16 or 32 KiB sectors; else 1/64 up to 1/2 of the memory.
    span = (status1_ & kSec) != 0 ? kSectorSize << std::min(bp - 1, 3u) : size >> (7 - bp);
    // Keeps the span between one sector and the whole memory. For example, 8 KiB with BP=1 gives
    // 128 bytes, which is raised to 4096.
    span = std::clamp<std::size_t>(span, kSectorSize, size);
    start = (status1_ & kTb) != 0 ? 0 : size - span;
  }
  const std::size_t end = std::min(address + length, size);
  const bool overlaps = span != 0 && address < start + span && end > start;
  // The end is capped at the size, so a range running past the memory is checked only up to its
  // end.
  if ((status2_ & kCmp) == 0) return overlaps;
  // CMP protects the complement: is any byte of the range outside it?
  const bool inside = span != 0 && address >= start && end <= start + span;
  // With CMP set and BP=0 the span is 0, so nothing counts as inside and every range is protected.
  return !inside;
}

std::size_t NorFlash::address(std::span<const std::uint8_t> mosi) const {
  std::size_t value = 0;
  // Missing address bytes count as 0, and the modulo wraps addresses for smaller parts. Example:
  // 0x123456 on a 1 MiB part becomes 0x023456.
  for (std::size_t i = 1; i < kAddressEnd; ++i) value = (value << 8) | (i < mosi.size() ? mosi[i] : 0);
  return value % memory_.size();
}

void NorFlash::erase(std::size_t blockSize, std::size_t at, double milliseconds) {
  // Capping at the size lets a chip erase and a block larger than a small part cover the whole
  // memory.
  const std::size_t length = std::min(blockSize, memory_.size());
  // Aligns down to the block. Example: 0x1234 with a 4 KiB sector starts at 0x1000.
  const std::size_t start = at - at % length;
  // A protected erase does nothing: no busy time, and WEL stays set. For a chip erase this means
  // any protected byte blocks it.
  if (isProtected(start, length)) return;
  memory_.erase(start, length);
  startBusy(context_.scaled(milliseconds));
}

void NorFlash::writeStatus(std::span<const std::uint8_t> values, unsigned firstRegister) {
  // 0x50 makes the next status write a volatile one: no WEL, no write time.
  const bool isVolatile = volatileWriteEnabled_;
  // With neither enable set, the bytes are ignored.
  if (!isVolatile && !writeEnabled_) return;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint8_t v = values[i];
    switch (firstRegister + i) {
      case 1:
        status1_ = v & 0xFCu;  // WIP and WEL are not written
        break;
      case 2:
        // Only bits 0, 1 and 6 take the written value. The lock bits are ORed with their old
        // value, so once set they stay set.
        status2_ = static_cast<std::uint8_t>((v & 0x43u) | ((status2_ | v) & kLockBits));
        break;
      case 3:
        status3_ = v & 0x64u;  // WPS and the driver strength
        break;
      default:
        break;
    }
  }
  // A volatile write uses up only the 0x50 enable; WEL is untouched and no busy time starts. A
  // non-volatile write leaves WEL for settle() to clear after tW.
  if (isVolatile) {
    volatileWriteEnabled_ = false;
  } else {
    startBusy(context_.scaled(timings_.writeStatus));
  }
}

std::vector<std::uint8_t> NorFlash::transfer(std::span<const std::uint8_t> mosi, std::size_t length) {
  settle();
  // Every byte that no branch fills shifts out as 0xFF, including for ignored instructions.
  std::vector<std::uint8_t> miso(length, 0xFF);
  if (length == 0) return miso;
  // What the controller clocks out: `mosi`, then the bus's padding.
  const auto at = [&](std::size_t i) -> std::uint8_t { return i < mosi.size() ? mosi[i] : 0x00; };
  std::vector<std::uint8_t> clocked(length);
  // Bytes past `mosi` are clocked as 0x00, so decoding never reads out of range.
  for (std::size_t i = 0; i < length; ++i) clocked[i] = at(i);
  const std::uint8_t instruction = clocked[0];
  const bool resetEnabled = resetEnabled_;
  // The reset enable lasts exactly one transfer. Any transfer clears it, including one ignored
  // while busy or powered down, so 0x99 acts only straight after 0x66.
  resetEnabled_ = false;

  const auto fill = [&](std::size_t from, auto value) {
    // Does nothing when `from` is at or past `length`, so short transfers get no data.
    for (std::size_t i = from; i < length; ++i) miso[i] = value(i - from);
  };
  // The chosen register repeats for every byte after the instruction.
  const auto statusRead = [&]() {
    switch (instruction) {
      case kReadStatus1:
        fill(1, [&](std::size_t) { return status1(); });
        return true;
      case kReadStatus2:
        fill(1, [&](std::size_t) { return status2_; });
        return true;
      case kReadStatus3:
        fill(1, [&](std::size_t) { return status3_; });
        return true;
      default:
        return false;
    }
  };

  if (poweredDown_) {
    // Only the release is heard; with dummy bytes it also tells the id.
    if (instruction == kReleasePowerDown) {
      poweredDown_ = false;
      // The release happens even for a one-byte 0xAB; the id appears only from index 4 onward.
      fill(kAddressEnd, [&](std::size_t) { return deviceId_; });
    }
    return miso;
  }
  // busy_ is checked after settle(), so it is still true only while the operation runs. During
  // that time only status reads answer.
  if (busy_) {
    statusRead();
    return miso;
  }
  if (statusRead()) return miso;

  // Instructions that act when the chip select rises must end right after
  // their last byte; the part ignores them otherwise.
  const bool exactly = [&] {
    switch (instruction) {
      case kSectorErase:
      case kBlockErase32k:
      case kBlockErase64k:
        return length == kAddressEnd;
      default:
        return length == 1;
    }
  }();
  switch (instruction) {
    case kJedecId:
      // Three id bytes, then 0xFF.
      fill(1, [&](std::size_t i) { return i < jedecId_.size() ? jedecId_[i] : std::uint8_t{0xFF}; });
      break;
    case kManufacturerDeviceId: {
      const bool deviceFirst = (address(clocked) & 1u) != 0;
      // Bit 0 of the address picks the order, and the pair repeats. Address 0 gives manufacturer,
      // device, manufacturer and so on; address 1 starts with the device id.
      fill(kAddressEnd, [&](std::size_t i) { return ((i % 2 == 0) != deviceFirst) ? jedecId_[0] : deviceId_; });
      break;
    }
    case kReleasePowerDown:
      fill(kAddressEnd, [&](std::size_t) { return deviceId_; });
      break;
    case kPowerDown:
      if (exactly) poweredDown_ = true;
      break;
    case kReadSfdp: {
      // Byte addresses of the SFDP space; one dummy byte after the address.
      std::size_t from = 0;
      // The SFDP address is not wrapped to the memory size. Data starts at index 5, and any offset
      // past 255 reads 0xFF.
      for (std::size_t i = 1; i < kAddressEnd; ++i) from = (from << 8) | at(i);
      fill(kAddressEnd + 1,
           [&](std::size_t i) { return from + i < sfdp_.size() ? sfdp_[from + i] : std::uint8_t{0xFF}; });
      break;
    }
    case kRead:
    case kFastRead:
      // At least one byte past the address is needed. Reads wrap from the memory's end back to 0,
      // and a fast read starts its data one byte later.
      if (length > kAddressEnd) {
        const std::size_t from = address(clocked);
        fill(instruction == kFastRead ? kAddressEnd + 1 : kAddressEnd,
             [&](std::size_t i) { return memory_.at((from + i) % memory_.size()); });
      }
      break;
    case kWriteEnable:
      if (exactly) writeEnabled_ = true;
      break;
    case kWriteDisable:
      if (exactly) {
        writeEnabled_ = false;
        volatileWriteEnabled_ = false;
      }
      break;
    case kVolatileWriteEnable:
      if (exactly) volatileWriteEnabled_ = true;
      break;
    case kWriteStatus1:
      // One byte for status register 1, a second one for register 2.
      if (length == 2 || length == 3) writeStatus(std::span(clocked).subspan(1), 1);
      break;
    case kWriteStatus2:
    case kWriteStatus3:
      // Only a single data byte is accepted for these.
      if (length == 2) writeStatus(std::span(clocked).subspan(1), instruction == kWriteStatus2 ? 2 : 3);
      break;
    case kPageProgram:
      // An instruction cut short before its first data byte is ignored, and
      // does not use up the write enable; so is one into a protected page.
      if (writeEnabled_ && length > kAddressEnd) {
        const std::size_t target = address(clocked);
        const std::size_t pageStart = target - target % kPageSize;
        // Leaves WEL set and starts no busy time.
        if (isProtected(pageStart, kPageSize)) break;
        std::size_t offset = target - pageStart;
        for (std::size_t i = kAddressEnd; i < length; ++i) {
          memory_.program(pageStart + offset, clocked[i]);
          offset = (offset + 1) % kPageSize;
        }
        // WEL stays set until settle() sees that tPP has passed.
        startBusy(context_.scaled(timings_.pageProgram));
      }
      break;
    case kSectorErase:
      if (writeEnabled_ && exactly) erase(kSectorSize, address(clocked), timings_.sectorErase);
      break;
    case kBlockErase32k:
      if (writeEnabled_ && exactly) erase(kBlock32k, address(clocked), timings_.blockErase32k);
      break;
    case kBlockErase64k:
      if (writeEnabled_ && exactly) erase(kBlock64k, address(clocked), timings_.blockErase64k);
      break;
    case kChipErase:
    case kChipEraseToo:
      // Block size is the full memory from 0, so erase() checks protection over all of it.
      if (writeEnabled_ && exactly) erase(memory_.size(), 0, timings_.chipErase);
      break;
    case kEnableReset:
      if (exactly) resetEnabled_ = true;
      break;
    case kReset:
      // resetEnabled is the copy taken before it was cleared above, so it reflects whether the
      // previous transfer was 0x66.
      if (exactly && resetEnabled) {
        // The volatile state returns to power-on: no write enable.
        writeEnabled_ = false;
        volatileWriteEnabled_ = false;
      }
      break;
    default:
      break;
  }
  return miso;
}

namespace {

bool checkFlash(ParamSet& p, ParamError& error) {
  const std::int64_t size = p.integer("size");
  // Rejects sizes with more than one bit set. Example: 12288 & 12287 = 8192, which is not 0.
  if ((size & (size - 1)) != 0) {
    error = {"size", std::to_string(size) + " is not a power of two (4096, 8192, ... 16777216)"};
    return false;
  }
  const std::int64_t offset = p.integer("contents_offset");
  if (offset >= size) {
    error = {"contents_offset", std::to_string(offset) + " is outside 0.." + std::to_string(size - 1)};
    return false;
  }
  const auto length = static_cast<std::int64_t>(p.bytes("contents").size());
  // Example: 100 bytes at offset 4050 into a 4096-byte memory would end at 4150, so they are
  // rejected.
  if (offset + length > size) {
    error = {"contents", std::to_string(length) + " bytes from contents_offset " + std::to_string(offset) +
                             " reach past the end of the " + std::to_string(size) + "-byte memory"};
    return false;
  }
  // The common parts report their capacity code minus one as device id.
  if (!p.has("device_id")) p.set("device_id", std::int64_t{(p.bytes("jedec_id").at(2) - 1) & 0xFF});
  return true;
}

// Builds a real-valued parameter in milliseconds, ranging from 0 to `high`.
ParamInfo timing(std::string_view name, std::string_view fallback, double high, std::string_view doc) {
  return {
      .name = name, .type = ParamType::Real, .low = 0, .high = high, .fallback = fallback, .unit = "ms", .doc = doc};
}

[[maybe_unused]] const bool kRegistered = registerPartModel({
    .bus = BusKind::Spi,
    .kind = "flash",
    .title = "NOR flash",
    .summary = "25-series SPI NOR flash (W25Q128 command set): busy status, block protection, SFDP, power-down",
    .params =
        {
            {.name = "size",
             .low = 4096,
             .high = 16 << 20,
             .fallback = "16777216",
             .unit = "bytes",
             .doc = "a power of two; 24-bit addresses reach 16 MiB"},
            {.name = "jedec_id",
             .type = ParamType::Bytes,
             .low = 3,
             .high = 3,
             .fallback = "ef4018",
             .doc = "what 0x9F answers: manufacturer, type, capacity"},
            {.name = "device_id",
             .low = 0,
             .high = 255,
             .hex = true,
             .doc = "what 0x90 and 0xAB answer (default: the capacity byte minus one)"},
            {.name = "contents",
             .type = ParamType::Bytes,
             .low = 0,
             .high = 16 << 20,
             .doc = "initial memory from contents_offset (the rest reads 0xFF, erased)"},
            {.name = "contents_offset",
             .low = 0,
             .high = 9007199254740991.0,
             .fallback = "0",
             .doc = "where contents starts"},
            timing("page_program_ms", "0.7", 1000, "tPP: page program (0x02)"),
            timing("sector_erase_ms", "45", 60000, "tSE: 4 KiB sector erase (0x20)"),
            timing("block_erase_32k_ms", "120", 60000, "tBE1: 32 KiB block erase (0x52)"),
            timing("block_erase_64k_ms", "150", 60000, "tBE2: 64 KiB block erase (0xD8)"),
            timing("chip_erase_ms", "40000", 1000000, "tCE: chip erase (0x60, 0xC7)"),
            timing("write_status_ms", "10", 1000, "tW: non-volatile status register write (0x01, 0x31, 0x11)"),
        },
    .state = {{.name = "memory", .doc = "the whole memory"}, {.name = "status", .doc = "status registers 1, 2, 3"}},
    .check = checkFlash,
    .makeSpi =
        [](const ParamSet& p, const PartContext& context) {
          // at() throws on fewer than three bytes.
          const auto& id = p.bytes("jedec_id");
          NorFlashTimings timings;
          timings.pageProgram = p.real("page_program_ms");
          timings.sectorErase = p.real("sector_erase_ms");
          timings.blockErase32k = p.real("block_erase_32k_ms");
          timings.blockErase64k = p.real("block_erase_64k_ms");
          timings.chipErase = p.real("chip_erase_ms");
          timings.writeStatus = p.real("write_status_ms");
          auto flash = std::make_unique<NorFlash>(static_cast<std::size_t>(p.integer("size")),
                                                  std::array<std::uint8_t, 3>{id.at(0), id.at(1), id.at(2)},
                                                  static_cast<std::uint8_t>(p.integer("device_id")), timings, context);
          // Contents are loaded after construction, so they set bytes as given rather than being
          // programmed.
          flash->load(static_cast<std::size_t>(p.integer("contents_offset")), p.bytes("contents"));
          return flash;
        },
});

}  // namespace

}  // namespace vadapter
