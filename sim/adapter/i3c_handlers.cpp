// I3C controller commands (group 25): bus initialisation with dynamic
// address assignment, the device table, private transfers (HID and bulk
// paths) and the CCCs, answered from the state of the targets on the bus.
#include <algorithm>
#include <array>

#include "common/byte_order.h"
#include "protocol/constants.h"
#include "protocol/i3c_ccc_commands.h"
#include "protocol/records.h"
#include "sim/adapter/firmware.h"

namespace vadapter {

namespace {

namespace cmd = velmo::cmd;
namespace ccc = velmo::ccc;
using velmo::wire::putU16;
using velmo::wire::putU16BigEndian;

// The upper bound for dynamic addresses (validDynamicAddress stops just below it), and the only
// address that cccTransfer accepts for broadcast CCC codes.
constexpr std::uint8_t kBroadcast = velmo::encode::kI3cBroadcastAddress;
// The highest push-pull rate index; kPushPullHz has one entry more so that every accepted rates[0]
// can index it.
constexpr std::uint8_t kMaxPushPullRate = 21;
// Bounds both open-drain rate bytes in controllerInit; they are range-checked but not stored.
constexpr std::uint8_t kMaxOpenDrainRate = 4;
// Largest transfer length accepted on the HID path, in bytes, for reads and writes alike.
constexpr std::size_t kMaxHidTransfer = 1024;
// Extra cap for HDR-DDR bulk transfers, applied on top of the I3C_BULK_MAX_PAYLOAD limit.
constexpr std::size_t kMaxHdrBulk = 1024;

// Decoded from bits 1-2 of the transfer byte; the fourth value, 3, is rejected by readTransfer.
enum Mode : std::uint8_t { kSdr = 0, kHdrDdr = 1, kLegacyI2c = 2 };

// The push-pull clock of each I3cPushPullRate, in Hz.
constexpr std::array<std::uint32_t, kMaxPushPullRate + 1> kPushPullHz{
    2'500'000, 2'500'000,  2'500'000,  2'500'000, 3'125'000, 3'125'000, 3'125'000, 3'125'000,
    5'000'000, 5'000'000,  5'000'000,  5'000'000, 6'250'000, 6'250'000, 6'250'000, 7'500'000,
    7'500'000, 10'000'000, 12'500'000, 1'000'000, 400'000,   100'000};
// SDR bytes carry eight bits and a transition bit.
constexpr unsigned kBitsPerByte = 9;

// Targets without a dynamic address, in the order they win DAA arbitration:
// the lowest PID first.
std::vector<I3cTarget*> unaddressedByPid(Firmware& fw) {
  // A dynamic address of 0 marks a target as unaddressed everywhere in this file, so every target
  // still holding 0 joins the arbitration.
  std::vector<I3cTarget*> waiting;
  for (I3cTarget& t : fw.i3cBus) {
    if (t.dynamicAddress == 0) waiting.push_back(&t);
  }
  // std::sort is not stable, so targets with equal PID values take addresses in an unspecified
  // order.
  std::sort(waiting.begin(), waiting.end(),
            [](const I3cTarget* a, const I3cTarget* b) { return a->pidValue() < b->pidValue(); });
  return waiting;
}

// Counts every target, including the one being re-addressed; SETNEWDA has to exempt a target's own
// current address.
bool addressInUse(Firmware& fw, std::uint8_t address) { return fw.i3cByDynamicAddress(address) != nullptr; }

// Accepts 0x08 up to but not including kBroadcast; for example, 0x07 is rejected.
bool validDynamicAddress(std::uint8_t address) { return address >= 0x08 && address < kBroadcast; }

// ENTDAA: each waiting target, in arbitration order, takes the next address
// from `addresses`, or a free one when the list is used up. Returns the
// identities (PID, BCR, DCR) of the targets that took part.
StatusCode enterDaa(Firmware& fw, const std::vector<std::uint8_t>& addresses, ByteBuffer* identities) {
  // Index into the host's list; each waiting target consumes at most one entry.
  std::size_t next = 0;
  for (I3cTarget* t : unaddressedByPid(fw)) {
    // When the list runs out, the firmware picks an address; for example, list {0x30} with three
    // waiting targets gives 0x30 to the lowest PID and free addresses to the other two.
    std::uint8_t address = next < addresses.size() ? addresses[next++] : fw.freeI3cAddress();
    // A listed 0 means no preference and also falls back to a free address.
    if (address == 0) address = fw.freeI3cAddress();
    // Failing returns at once: targets handled earlier keep their new addresses, and identities
    // holds only their entries.
    if (!validDynamicAddress(address)) return StatusCode::FW_INVALID_TARGET_ADDRESS;
    if (addressInUse(fw, address)) return StatusCode::FW_REPEATED_TARGET_ADDRESS;
    t->dynamicAddress = address;
    // initBus passes null because it reports nothing; the ENTDAA CCC collects PID, BCR and DCR per
    // target, in arbitration order.
    if (identities != nullptr) {
      identities->insert(identities->end(), t->pid.begin(), t->pid.end());
      identities->push_back(t->bcr);
      identities->push_back(t->dcr);
    }
  }
  return StatusCode::SUCCESS;
}

// Reads up to count fixed-size entries and stops silently once the reader fails; callers must
// check in.ok() afterwards. Offsets: 0 static address, 1 dynamic address, 2-7 PID, 8 BCR, 9 DCR,
// 10-11 MWL, 12-13 MRL, 14 IBI payload size, 15 configuration.
std::vector<velmo::I3cTargetInfo> readEntries(RequestReader& in, std::size_t count) {
  std::vector<velmo::I3cTargetInfo> entries;
  for (std::size_t i = 0; i < count && in.ok(); ++i) {
    const auto raw = in.bytes(velmo::kI3cTargetEntrySize);
    if (!in.ok()) break;
    velmo::I3cTargetInfo info;
    info.staticAddress = raw[0];
    info.dynamicAddress = raw[1];
    std::copy_n(raw.begin() + 2, 6, info.pid.begin());
    info.bcr = raw[8];
    info.dcr = raw[9];
    info.mwl = velmo::wire::getU16(raw, 10);
    info.mrl = velmo::wire::getU16(raw, 12);
    info.maxIbiPayloadLength = raw[14];
    info.configuration = raw[15];
    entries.push_back(info);
  }
  return entries;
}

// Parameters are validated before the initialised check, so a bad rate reports invalid parameter
// even on an uninitialised bus. With change set (SET_PARAMETERS), the bus must already be
// initialised. Only the push-pull rate is kept, converted to Hz for bus-time accounting.
Reply controllerInit(Firmware& fw, RequestReader& in, bool change) {
  const auto rates = in.bytes(4);
  if (!in.ok()) return invalidParameter();
  if (rates[0] > kMaxPushPullRate || rates[1] > kMaxOpenDrainRate || rates[2] > kMaxOpenDrainRate || rates[3] > 1) {
    return invalidParameter();
  }
  if (change && !fw.i3cInitialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  fw.i3cInitialized = true;
  fw.i3cPushPullHz = kPushPullHz[rates[0]];
  return Reply::ok();
}

// The entry count is one byte, so a request lists at most 255 targets.
Reply initBus(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t count = in.u8();
  const auto entries = readEntries(in, count);
  if (!in.ok()) return invalidParameter();
  if (!fw.i3cInitialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  // RSTDAA, then SETDASA for the listed targets with a static address, then
  // ENTDAA for everyone else.
  for (I3cTarget& t : fw.i3cBus) t.dynamicAddress = 0;
  // Addresses of entries without a static address, in request order; enterDaa hands them out in
  // PID order, so the nth such entry goes to the nth lowest PID.
  std::vector<std::uint8_t> daaAddresses;
  for (const velmo::I3cTargetInfo& entry : entries) {
    // Entries with a static address take the SETDASA path; all other entries feed only the ENTDAA
    // list.
    if (entry.staticAddress == 0) {
      daaAddresses.push_back(entry.dynamicAddress);
      continue;
    }
    // The first target whose static address matches the entry is the one addressed.
    const auto it = std::find_if(fw.i3cBus.begin(), fw.i3cBus.end(),
                                 [&](const I3cTarget& t) { return t.staticAddress == entry.staticAddress; });
    if (it == fw.i3cBus.end()) return Reply::error(StatusCode::FW_I3C_BUS_INIT_NACK_SETDASA);
    // A dynamic address of 0 in the entry means the target keeps its static address as its dynamic
    // one.
    const std::uint8_t address = entry.dynamicAddress != 0 ? entry.dynamicAddress : entry.staticAddress;
    if (!validDynamicAddress(address)) return Reply::error(StatusCode::FW_INVALID_TARGET_ADDRESS);
    // Every address was cleared above, so only addresses assigned earlier in this loop can
    // collide; an early return leaves those earlier targets addressed.
    if (addressInUse(fw, address)) return Reply::error(StatusCode::FW_REPEATED_TARGET_ADDRESS);
    it->dynamicAddress = address;
    // Configuration is stored only for SETDASA targets; the configuration byte of entries assigned
    // through ENTDAA is ignored.
    it->configuration = entry.configuration;
  }
  const StatusCode status = enterDaa(fw, daaAddresses, nullptr);
  // Any enterDaa failure, whether an invalid or a repeated address, is reported as a single ENTDAA
  // NACK.
  return Reply::error(status == StatusCode::SUCCESS ? StatusCode::SUCCESS : StatusCode::FW_I3C_BUS_INIT_NACK_ENTDAA);
}

// Lists only targets holding a dynamic address, in the entry layout readEntries parses.
Reply deviceTable(Firmware& fw, RequestReader&, velmo::TransactionId) {
  // Byte 0 is a placeholder for the count, filled in after the loop; the count is one byte and so
  // wraps after 255 targets.
  ByteBuffer payload{0};
  std::uint8_t count = 0;
  for (const I3cTarget& t : fw.i3cBus) {
    if (t.dynamicAddress == 0) continue;
    ++count;
    payload.push_back(t.staticAddress);
    payload.push_back(t.dynamicAddress);
    payload.insert(payload.end(), t.pid.begin(), t.pid.end());
    payload.push_back(t.bcr);
    payload.push_back(t.dcr);
    putU16(payload, t.mwl);
    putU16(payload, t.mrl);
    payload.push_back(t.maxIbiPayload);
    payload.push_back(t.configuration);
  }
  payload[0] = count;
  return Reply::ok(std::move(payload));
}

// The private transfer header of codes 8 and 11.
struct Transfer {
  // Dynamic address of the target; in legacy I2C mode it finds nothing.
  std::uint8_t address = 0;
  bool read = false;
  std::uint8_t mode = kSdr;
  // Only used in HDR-DDR, where its low seven bits become the subaddress.
  std::uint8_t hdrCommand = 0;
  std::vector<std::uint8_t> subaddress;
  // Byte count of the data, even in HDR-DDR, where it must be even.
  std::uint16_t length = 0;
};

// Wire layout: address, transfer byte (bit 0 read, bits 1-2 mode), HDR command, subaddress length,
// four subaddress bytes that are always present, then a 16-bit length.
std::optional<Transfer> readTransfer(RequestReader& in) {
  Transfer t;
  t.address = in.u8();
  const std::uint8_t transferByte = in.u8();
  t.hdrCommand = in.u8();
  const std::uint8_t subLength = in.u8();
  const auto sub = in.bytes(4);
  t.length = in.u16();
  t.read = (transferByte & 1u) != 0;
  t.mode = static_cast<std::uint8_t>((transferByte >> 1) & 3u);
  if (!in.ok() || subLength > 4 || t.mode > kLegacyI2c) return std::nullopt;
  // The subaddress takes the leading bytes; subLength 2 keeps sub[0] and sub[1], and subLength 0
  // leaves it empty.
  t.subaddress.assign(sub.begin(), sub.begin() + subLength);
  // HDR-DDR moves 16-bit words; its command code selects the memory offset
  // (bit 7 only tells read from write).
  if (t.mode == kHdrDdr) {
    // HDR-DDR moves whole 16-bit words, so an odd byte count is rejected.
    if (t.length % 2 != 0) return std::nullopt;
    // Replaces any SDR subaddress sent; for example, hdrCommand 0x85 gives subaddress {0x05}.
    t.subaddress = {static_cast<std::uint8_t>(t.hdrCommand & 0x7Fu)};
  }
  return t;
}

// Two zero bytes, then the count as 16 bits; counts above 65535 would be truncated by the cast.
ByteBuffer transferBlock(std::size_t count) {
  ByteBuffer block{0, 0};
  putU16(block, static_cast<std::uint16_t>(count));
  return block;
}

// Finds the addressed target; legacy I2C devices are not modelled on this bus.
StatusCode findTarget(Firmware& fw, const Transfer& t, I3cTarget*& target) {
  if (!fw.i3cInitialized) return StatusCode::FW_INTERFACE_NOT_INITIALIZED;
  // Legacy I2C mode always yields no target, so such transfers answer with an address NACK.
  target = t.mode == kLegacyI2c ? nullptr : fw.i3cByDynamicAddress(t.address);
  return target ? StatusCode::SUCCESS : StatusCode::FW_I3C_NACK_ADDRESS;
}

// Checks the MWL before charging bus time, so a rejected write costs no simulated time and reaches
// no device.
Reply doWrite(Firmware& fw, const Transfer& t, std::span<const std::uint8_t> data) {
  I3cTarget* target = nullptr;
  if (const StatusCode status = findTarget(fw, t, target); status != StatusCode::SUCCESS) {
    return Reply::error(status, transferBlock(0));
  }
  // An SDR subaddress travels as data bytes of the same write; an HDR-DDR
  // command code does not count against the MWL.
  const std::size_t written = t.mode == kHdrDdr ? data.size() : t.subaddress.size() + data.size();
  if (written > target->mwl) return Reply::error(StatusCode::FW_I3C_TRANSFER_MWL_REACHED, transferBlock(0));
  // Bus time covers the address byte, the subaddress (in HDR-DDR, the command byte) and the data.
  fw.addBusTime(1 + t.subaddress.size() + data.size(), kBitsPerByte, fw.i3cPushPullHz);
  target->write(t.subaddress, data);
  // The reported count excludes the subaddress bytes.
  return Reply::ok(transferBlock(data.size()));
}

// Reads into `data`; a read longer than the target's MRL ends after MRL bytes.
StatusCode doRead(Firmware& fw, const Transfer& t, std::vector<std::uint8_t>& data, StatusCode cutStatus) {
  I3cTarget* target = nullptr;
  if (const StatusCode status = findTarget(fw, t, target); status != StatusCode::SUCCESS) return status;
  const std::size_t length = std::min<std::size_t>(t.length, target->mrl);
  // With a subaddress, one more byte is charged for the address sent again before the read; for
  // example, a 1-byte subaddress and 4 data bytes charge 1+1+1+4 = 7 bytes.
  fw.addBusTime(1 + t.subaddress.size() + (t.subaddress.empty() ? 0 : 1) + length, kBitsPerByte, fw.i3cPushPullHz);
  data = target->read(t.subaddress, length);
  // Example: a request for 300 bytes with MRL 256 reads 256 bytes and returns cutStatus.
  return length < t.length ? cutStatus : StatusCode::SUCCESS;
}

// A write's data follows the header in the same request; a read returns its data inline after the
// transfer block.
Reply transfer(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const auto t = readTransfer(in);
  if (!t || t->length > kMaxHidTransfer) return invalidParameter();
  if (!t->read) {
    const auto data = in.bytes(t->length);
    if (!in.ok()) return invalidParameter();
    return doWrite(fw, *t, data);
  }
  std::vector<std::uint8_t> data;
  const StatusCode status = doRead(fw, *t, data, StatusCode::FW_I3C_TRANSFER_MRL_REACHED);
  ByteBuffer payload = transferBlock(data.size());
  payload.insert(payload.end(), data.begin(), data.end());
  // The data goes out even when the read was clipped; Reply::error with SUCCESS is also the normal
  // success answer.
  return Reply::error(status, std::move(payload));
}

Reply transferBulk(Firmware& fw, RequestReader& in, velmo::TransactionId id) {
  const auto t = readTransfer(in);
  // Zero-length bulk transfers are rejected here, although the HID path allows them.
  if (!t || t->length == 0 || t->length > velmo::I3C_BULK_MAX_PAYLOAD) return invalidParameter();
  if (t->mode == kHdrDdr && t->length > kMaxHdrBulk) return invalidParameter();
  if (!t->read) {
    // The write completes only when the bulk data arrives; the lambda holds its own copy of the
    // header, because t is local to this call.
    return awaitBulkOut(fw, id, cmd::I3C_TRANSFER_BULK.id(), t->length,
                        [&fw, transfer = *t](std::span<const std::uint8_t> data) {
                          // Memory wraps at 256 bytes, so the MWL applies per transfer as usual.
                          return doWrite(fw, transfer, data);
                        });
  }
  std::vector<std::uint8_t> data;
  const StatusCode status = doRead(fw, *t, data, StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ);
  // The bytes read are stored for the bulk IN pipe whatever the status, clipped reads included;
  // the reply carries only the count.
  if (fw.current != nullptr) fw.current->bulkIn = data;
  return Reply::error(status, transferBlock(data.size()));
}

// ---- CCCs -------------------------------------------------------------

struct Ccc {
  std::uint8_t address = 0;
  bool read = false;
  bool hasDefiningByte = false;
  // The byte count the host announced; cccRead clips GET answers to it and cccTransfer clips the
  // data to it.
  std::uint8_t length = 0;
  std::uint8_t code = 0;
  std::uint8_t definingByte = 0;
  // A view into the request's remaining bytes, not a copy.
  std::span<const std::uint8_t> data;
};

// Three zero bytes, then the data length in one byte, then the data; callers keep data at or below
// 255 bytes.
ByteBuffer cccBlock(std::span<const std::uint8_t> data) {
  ByteBuffer block{0, 0, 0, static_cast<std::uint8_t>(data.size())};
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

Reply cccAnswer(StatusCode status, std::span<const std::uint8_t> data = {}) {
  return Reply::error(status, cccBlock(data));
}

// A GET CCC answers with at most the bytes the host asked for.
Reply cccRead(const Ccc& c, ByteBuffer data) {
  // Example: GETPID with length 2 returns the first two PID bytes; shorter answers are not padded.
  if (data.size() > c.length) data.resize(c.length);
  return cccAnswer(StatusCode::SUCCESS, data);
}

void applyEvents(I3cTarget& t, std::uint8_t events, bool enable) {
  // Bit 0 controls IBIs and bit 3 controls hot-join; other event bits are ignored.
  if (events & 0x01u) t.ibiEnabled = enable;
  if (events & 0x08u) t.hotJoinEnabled = enable;
}

Reply broadcastCcc(Firmware& fw, const Ccc& c) {
  // With no data and no defining byte, ENEC and DISEC see 0 and change nothing.
  const std::uint8_t firstData = c.data.empty() ? 0 : c.data[0];
  switch (c.code) {
    case ccc::ENEC_BROADCAST:
    case ccc::DISEC_BROADCAST:
      for (I3cTarget& t : fw.i3cBus) {
        // Only addressed targets take the event change.
        if (t.dynamicAddress)
          applyEvents(t, c.hasDefiningByte ? c.definingByte : firstData, c.code == ccc::ENEC_BROADCAST);
      }
      return cccAnswer(StatusCode::SUCCESS);
    case ccc::ENTAS0_BROADCAST:
    case ccc::ENTAS1_BROADCAST:
    case ccc::ENTAS2_BROADCAST:
    case ccc::ENTAS3_BROADCAST:
      // Every target takes the state, addressed or not; this relies on the four ENTAS codes being
      // consecutive, giving states 0-3.
      for (I3cTarget& t : fw.i3cBus) t.activityState = static_cast<std::uint8_t>(c.code - ccc::ENTAS0_BROADCAST);
      return cccAnswer(StatusCode::SUCCESS);
    case ccc::RSTDAA_BROADCAST:
      for (I3cTarget& t : fw.i3cBus) t.dynamicAddress = 0;
      return cccAnswer(StatusCode::SUCCESS);
    case ccc::ENTDAA_BROADCAST: {  // the data lists the addresses to hand out
      std::vector<std::uint8_t> addresses;
      // Reads byte 1 of each fixed-size entry, the dynamic-address position in readEntries'
      // layout; a trailing partial entry is ignored.
      for (std::size_t i = 0; i + velmo::kI3cTargetEntrySize <= c.data.size(); i += velmo::kI3cTargetEntrySize) {
        addresses.push_back(c.data[i + 1]);
      }
      ByteBuffer identities;
      const StatusCode status = enterDaa(fw, addresses, &identities);
      // The CCC block length is one byte, so identities are cut at 255 bytes, possibly in the
      // middle of a target's entry.
      if (identities.size() > 255) identities.resize(255);
      return cccAnswer(status, identities);
    }
    case ccc::SETMWL_BROADCAST:
    case ccc::SETMRL_BROADCAST:
      if (c.data.size() < 2) return cccAnswer(StatusCode::FW_INVALID_PARAMETER);
      for (I3cTarget& t : fw.i3cBus) {
        if (!t.dynamicAddress) continue;
        // The value is big-endian here, unlike the 16-bit fields of the device table.
        const std::uint16_t value = velmo::wire::getU16BigEndian(c.data, 0);
        (c.code == ccc::SETMWL_BROADCAST ? t.mwl : t.mrl) = value;
        // The optional third byte of SETMRL sets the maximum IBI payload size.
        if (c.code == ccc::SETMRL_BROADCAST && c.data.size() >= 3) t.maxIbiPayload = c.data[2];
      }
      return cccAnswer(StatusCode::SUCCESS);
    case ccc::SETAASA_BROADCAST:  // targets with a static address take it as dynamic address
      for (I3cTarget& t : fw.i3cBus) {
        // Empty data means every target is eligible; otherwise a target must have its static
        // address listed.
        const bool listed = c.data.empty() || std::find(c.data.begin(), c.data.end(), t.staticAddress) != c.data.end();
        // A static address already held by another target is skipped without any error.
        if (t.staticAddress != 0 && t.dynamicAddress == 0 && listed && !addressInUse(fw, t.staticAddress)) {
          t.dynamicAddress = t.staticAddress;
        }
      }
      return cccAnswer(StatusCode::SUCCESS);
    // Accepted with no effect on target state.
    case ccc::SETBUSCON_BROADCAST:
    case ccc::SETXTIME_BROADCAST:
    case ccc::RSTACT_BROADCAST:
    case ccc::RSTGRPA_BROADCAST:
      return cccAnswer(StatusCode::SUCCESS);
    default:
      return cccAnswer(StatusCode::FW_INVALID_PARAMETER);
  }
}

Reply directCcc(Firmware& fw, const Ccc& c) {
  // SETDASA is addressed by static address and reaches only a target that has no dynamic address
  // yet.
  if (c.code == ccc::SETDASA_DIRECT) {  // goes to the static address
    const auto it = std::find_if(fw.i3cBus.begin(), fw.i3cBus.end(), [&](const I3cTarget& t) {
      return t.staticAddress == c.address && t.dynamicAddress == 0;
    });
    if (it == fw.i3cBus.end()) return cccAnswer(StatusCode::FW_I3C_NACK_ADDRESS);
    if (c.data.empty()) return cccAnswer(StatusCode::FW_INVALID_PARAMETER);
    // The new address sits in bits 7-1 of the data byte; for example, 0x60 gives 0x30.
    const std::uint8_t address = static_cast<std::uint8_t>(c.data[0] >> 1);
    if (!validDynamicAddress(address)) return cccAnswer(StatusCode::FW_INVALID_TARGET_ADDRESS);
    if (addressInUse(fw, address)) return cccAnswer(StatusCode::FW_REPEATED_TARGET_ADDRESS);
    it->dynamicAddress = address;
    return cccAnswer(StatusCode::SUCCESS);
  }
  I3cTarget* t = fw.i3cByDynamicAddress(c.address);
  if (t == nullptr) return cccAnswer(StatusCode::FW_I3C_NACK_ADDRESS);
  const std::uint8_t firstData = c.data.empty() ? 0 : c.data[0];
  switch (c.code) {
    case ccc::ENEC_DIRECT:
    case ccc::DISEC_DIRECT:
      applyEvents(*t, firstData, c.code == ccc::ENEC_DIRECT);
      return cccAnswer(StatusCode::SUCCESS);
    case ccc::ENTAS0_DIRECT:
    case ccc::ENTAS1_DIRECT:
    case ccc::ENTAS2_DIRECT:
    case ccc::ENTAS3_DIRECT:
      t->activityState = static_cast<std::uint8_t>(c.code - ccc::ENTAS0_DIRECT);
      return cccAnswer(StatusCode::SUCCESS);
    case ccc::SETNEWDA_DIRECT: {
      if (c.data.empty()) return cccAnswer(StatusCode::FW_INVALID_PARAMETER);
      const std::uint8_t address = static_cast<std::uint8_t>(c.data[0] >> 1);
      if (!validDynamicAddress(address)) return cccAnswer(StatusCode::FW_INVALID_TARGET_ADDRESS);
      // Re-assigning a target its own current address is allowed.
      if (address != t->dynamicAddress && addressInUse(fw, address)) {
        return cccAnswer(StatusCode::FW_REPEATED_TARGET_ADDRESS);
      }
      t->dynamicAddress = address;
      return cccAnswer(StatusCode::SUCCESS);
    }
    case ccc::SETMWL_DIRECT:
    case ccc::SETMRL_DIRECT:
      if (c.data.size() < 2) return cccAnswer(StatusCode::FW_INVALID_PARAMETER);
      (c.code == ccc::SETMWL_DIRECT ? t->mwl : t->mrl) = velmo::wire::getU16BigEndian(c.data, 0);
      if (c.code == ccc::SETMRL_DIRECT && c.data.size() >= 3) t->maxIbiPayload = c.data[2];
      return cccAnswer(StatusCode::SUCCESS);
    case ccc::GETMWL_DIRECT: {
      ByteBuffer data;
      putU16BigEndian(data, t->mwl);
      return cccRead(c, data);
    }
    case ccc::GETMRL_DIRECT: {  // with the IBI payload size when IBIs carry one
      ByteBuffer data;
      putU16BigEndian(data, t->mrl);
      // GETMRL answers two bytes, or three when the target's IBIs carry a payload; cccRead may
      // then clip the answer.
      if (t->ibiHasPayload()) data.push_back(t->maxIbiPayload);
      return cccRead(c, data);
    }
    case ccc::GETPID_DIRECT:
      return cccRead(c, ByteBuffer(t->pid.begin(), t->pid.end()));
    case ccc::GETBCR_DIRECT:
      return cccRead(c, ByteBuffer{t->bcr});
    case ccc::GETDCR_DIRECT:
      return cccRead(c, ByteBuffer{t->dcr});
    case ccc::GETSTATUS_DIRECT:  // no interrupt pending, activity state in bits 6-7
      // Example: activity state 2 gives the bytes 0x00, 0x80.
      return cccRead(c, ByteBuffer{0, static_cast<std::uint8_t>(t->activityState << 6)});
    case ccc::GETMXDS_DIRECT:  // no turnaround limits
      return cccRead(c, ByteBuffer{0, 0, 0, 0, 0});
    case ccc::GETCAPS_DIRECT:  // I3C basic v1.1, no optional features
      return cccRead(c, ByteBuffer{0x01, 0, 0, 0});
    case ccc::GETXTIME_DIRECT:  // no timing control
      return cccRead(c, ByteBuffer{0, 0, 0, 0});
    case ccc::RSTACT_DIRECT:  // a read returns the recovery time (none)
      // The read form answers one zero byte; the write form has no effect.
      return c.read ? cccRead(c, ByteBuffer{0}) : cccAnswer(StatusCode::SUCCESS);
    case ccc::SETXTIME_DIRECT:
    case ccc::SETGRPA_DIRECT:
    case ccc::RSTGRPA_DIRECT:
      return cccAnswer(StatusCode::SUCCESS);
    default:
      return cccAnswer(StatusCode::FW_INVALID_PARAMETER);
  }
}

// Header layout: address, CCC byte (bit 0 read, high nibble 1 means a defining byte), length,
// code, defining byte; the rest of the request is data.
Reply cccTransfer(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  Ccc c;
  c.address = in.u8();
  const std::uint8_t cccByte = in.u8();
  c.length = in.u8();
  c.code = in.u8();
  c.definingByte = in.u8();
  if (!in.ok()) return invalidParameter();
  c.read = (cccByte & 1u) != 0;
  // Only a high nibble of exactly 1 counts; any other value means no defining byte.
  c.hasDefiningByte = (cccByte >> 4) == 1;
  // Broadcast forms with a defining byte announce one byte that travels in
  // the defining-byte field, so the data may be shorter than the length.
  c.data = in.rest();
  if (c.data.size() > c.length) c.data = c.data.first(c.length);
  // The header is parsed before the bus state is checked, so a short header reports invalid
  // parameter even on an uninitialised bus.
  if (!fw.i3cInitialized) return cccAnswer(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  // Codes below 0x80 are broadcast; the address must agree, so a direct code sent to the broadcast
  // address is rejected, and a broadcast code sent to a target address is rejected too.
  const bool broadcastCode = c.code < 0x80;
  if (broadcastCode != (c.address == kBroadcast)) return cccAnswer(StatusCode::FW_INVALID_PARAMETER);
  return broadcastCode ? broadcastCcc(fw, c) : directCcc(fw, c);
}

}  // namespace

void registerI3cCommands(DispatchTable& table) {
  table[cmd::I3C_CONTROLLER_INIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return controllerInit(fw, in, false);
  };
  table[cmd::I3C_SET_PARAMETERS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return controllerInit(fw, in, true);
  };
  table[cmd::I3C_INIT_BUS.id()] = initBus;
  // Clears dynamic addresses only; MWL, MRL, event enables and configuration are kept.
  table[cmd::I3C_RESET_BUS.id()] = [](Firmware& fw, RequestReader&, velmo::TransactionId) {
    for (I3cTarget& t : fw.i3cBus) t.dynamicAddress = 0;
    return Reply::ok();
  };
  table[cmd::I3C_GET_DEVICE_TABLE.id()] = deviceTable;
  // The target is looked up by dynamic address, so an unaddressed target cannot be configured.
  table[cmd::I3C_SET_TARGET_DEVICE_CONFIGURATION.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    const std::uint8_t address = in.u8();
    const std::uint8_t configuration = in.u8();
    if (!in.ok()) return invalidParameter();
    I3cTarget* t = fw.i3cByDynamicAddress(address);
    if (t == nullptr) return Reply::error(StatusCode::FW_TARGET_ADDRESS_NOT_FOUND_IN_THE_TABLE);
    t->configuration = configuration;
    return Reply::ok();
  };
  table[cmd::I3C_TRANSFER.id()] = transfer;
  table[cmd::I3C_CCC_TRANSFER.id()] = cccTransfer;
  // Accepts pattern 0 or 1 on an initialised bus; it changes no state.
  table[cmd::I3C_PATTERN.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    const std::uint8_t pattern = in.u8();
    if (!in.ok() || pattern > 1) return invalidParameter();
    if (!fw.i3cInitialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
    return Reply::ok();
  };
  table[cmd::I3C_TRANSFER_BULK.id()] = transferBulk;
}

}  // namespace vadapter
