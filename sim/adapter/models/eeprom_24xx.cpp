/*
 * Models a 24xx serial EEPROM: receive() takes the memory address from the first one or two bytes,
 * latches data within one page, and programs it only when the message ends in STOP, which starts
 * the write cycle. acknowledges() refuses the address until busyUntil_ passes, and transmit()
 * reads on from the pointer that receive() left, rolling over at the end. At registration,
 * checkEeprom settles and bounds the parameters, and load() writes the initial contents after
 * construction.
 */
#include "sim/adapter/models/eeprom_24xx.h"

#include <algorithm>

#include "sim/adapter/part_registry.h"

namespace vadapter {

// Size below 1 becomes 1, the page is clamped to 1..size, and any address width other than 1
// becomes 2.
Eeprom24xx::Eeprom24xx(std::size_t size, std::size_t pageSize, unsigned addressBytes, double writeCycleMs,
                       PartContext context)
    : memory_(std::max<std::size_t>(size, 1), 0xFF),
      pageSize_(std::clamp<std::size_t>(pageSize, 1, memory_.size())),
      addressBytes_(addressBytes == 1 ? 1 : 2),
      clock_(std::move(context.clock)),
      writeCycle_(context.scaled(writeCycleMs)) {}

// A zero write cycle always acknowledges, without reading the clock.
bool Eeprom24xx::acknowledges() { return writeCycle_.count() == 0 || clock_->now() >= busyUntil_; }

void Eeprom24xx::receive(std::span<const std::uint8_t> bytes, bool stop) {
  // The first bytes set the address pointer (most significant first); a
  // message that ends early leaves the pointer as it was.
  if (bytes.size() < addressBytes_) return;
  std::size_t address = 0;
  for (unsigned i = 0; i < addressBytes_; ++i) address = (address << 8) | bytes[i];
  // Addresses past the memory wrap: 0x0123 on a 256-byte part points at 0x23.
  pointer_ = address % memory_.size();
  const auto data = bytes.subspan(addressBytes_);
  // Data bytes are latched in the page of the pointer; at the page end the
  // internal counter wraps to the page start, overwriting what was latched
  // there. Only a STOP right after them programs the latches.
  const std::size_t pageStart = pointer_ - pointer_ % pageSize_;
  std::size_t offset = pointer_ - pageStart;
  // Without a STOP the loop still advances the offset, so the pointer moves just as it would for a
  // programmed write.
  const bool program = stop && !data.empty();
  for (const std::uint8_t byte : data) {
    if (program) memory_[pageStart + offset] = byte;
    if (++offset == pageSize_) offset = 0;
  }
  // A message with only an address leaves the pointer at that address.
  if (!data.empty()) pointer_ = pageStart + offset;
  // The cycle starts at the STOP, so acknowledges() fails until tWR has passed.
  if (program) busyUntil_ = clock_->now() + writeCycle_;
}

void Eeprom24xx::transmit(std::span<std::uint8_t> out, bool) {
  // Sequential read: the counter rolls over from the last address to 0.
  for (std::uint8_t& byte : out) {
    byte = memory_[pointer_];
    // Reads cross page boundaries freely and wrap from the last byte to 0.
    if (++pointer_ == memory_.size()) pointer_ = 0;
  }
}

bool Eeprom24xx::readState(std::string_view name, std::vector<std::uint8_t>& out) const {
  if (name != "memory") return false;
  out = memory_;
  return true;
}

void Eeprom24xx::load(std::size_t offset, std::span<const std::uint8_t> data) {
  // Bytes that would go past the end are dropped; there is no page wrap here.
  for (std::size_t i = 0; i < data.size() && offset + i < memory_.size(); ++i) memory_[offset + i] = data[i];
}

namespace {

bool checkEeprom(ParamSet& p, ParamError& error) {
  const std::int64_t size = p.integer("size");
  const std::int64_t page = p.integer("page_size");
  // The page must divide the size exactly, so that pages tile the memory.
  if (size % page != 0) {
    error = {"page_size", std::to_string(page) + " does not divide the size " + std::to_string(size)};
    return false;
  }
  // One address byte reaches 256 bytes; the common parts above that take two.
  if (!p.has("address_bytes")) p.set("address_bytes", std::int64_t{size <= 256 ? 1 : 2});
  if (p.integer("address_bytes") == 1 && size > 256) {
    error = {"address_bytes", "1 cannot address " + std::to_string(size) + " bytes (more than 256 need 2)"};
    return false;
  }
  const std::int64_t offset = p.integer("contents_offset");
  // Checked before the length, so even empty contents at offset == size is an error.
  if (offset >= size) {
    error = {"contents_offset", std::to_string(offset) + " is outside 0.." + std::to_string(size - 1)};
    return false;
  }
  const auto length = static_cast<std::int64_t>(p.bytes("contents").size());
  if (offset + length > size) {
    error = {"contents", std::to_string(length) + " bytes from contents_offset " + std::to_string(offset) +
                             " reach past the end of the " + std::to_string(size) + "-byte memory"};
    return false;
  }
  return true;
}

[[maybe_unused]] const bool kRegistered = registerPartModel({
    .bus = BusKind::I2c,
    .kind = "eeprom",
    .title = "24xx EEPROM",
    .summary = "24xx serial EEPROM: page writes, sequential reads, write cycle with ACK polling",
    .params =
        {
            {.name = "size", .low = 1, .high = 65536, .fallback = "256", .unit = "bytes", .doc = "memory size"},
            {.name = "page_size",
             .low = 1,
             .high = 65536,
             .fallback = "8",
             .unit = "bytes",
             .doc = "write page; divides the size"},
            {.name = "address_bytes",
             .low = 1,
             .high = 2,
             .doc = "memory address bytes (default: 1 up to 256 bytes, else 2)"},
            {.name = "contents",
             .type = ParamType::Bytes,
             .low = 0,
             .high = 65536,
             .doc = "initial memory from contents_offset (unwritten bytes read 0xFF)"},
            {.name = "contents_offset", .low = 0, .high = 65535, .fallback = "0", .doc = "where contents starts"},
            {.name = "write_cycle_ms",
             .type = ParamType::Real,
             .low = 0,
             .high = 1000,
             .fallback = "5",
             .unit = "ms",
             .doc = "tWR: the write cycle after a STOP ends a write with data; the address is not acknowledged "
                    "meanwhile"},
        },
    .state = {{.name = "memory", .doc = "the whole memory"}},
    .check = checkEeprom,
    .makeI2c =
        [](const ParamSet& p, const PartContext& context) {
          auto eeprom = std::make_unique<Eeprom24xx>(
              static_cast<std::size_t>(p.integer("size")), static_cast<std::size_t>(p.integer("page_size")),
              static_cast<unsigned>(p.integer("address_bytes")), p.real("write_cycle_ms"), context);
          // Uses the offset and length that checkEeprom bounded, so load() drops no bytes.
          eeprom->load(static_cast<std::size_t>(p.integer("contents_offset")), p.bytes("contents"));
          return eeprom;
        },
});

}  // namespace

}  // namespace vadapter
