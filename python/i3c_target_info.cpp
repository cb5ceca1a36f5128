/*
 * Converts I3C target records between Python dictionaries and the vector of velmo::I3cTargetInfo
 * that the SDK calls use. targetsFromPython reads each key through field, which turns a failed
 * cast into a TypeError naming the key and what it must be. targetsToPython builds one new dict
 * per record.
 */
#include "python/i3c_target_info.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace nb = nanobind;

namespace rirevovozo {

namespace {

// item[key] converted to T; a missing key raises the mapping's own KeyError.
template <typename T>
T field(nb::handle item, const char* key, const char* expected) {
  nb::object value = item[key];
  T result{};
  // try_cast fails both for a wrong type and for an int outside T's range, so 300 for a
  // std::uint8_t key gives this TypeError too.
  if (!nb::try_cast<T>(value, result)) {
    throw nb::type_error((std::string("I3C target entry \"") + key + "\" must be " + expected).c_str());
  }
  return result;
}

constexpr const char* kByte = "an int in 0..255";
constexpr const char* kWord = "an int in 0..65535";

}  // namespace

std::vector<velmo::I3cTargetInfo> targetsFromPython(nb::handle targets) {
  std::vector<velmo::I3cTargetInfo> records;
  // An error on any entry propagates at once and discards the records read so far.
  for (nb::handle item : targets) {
    velmo::I3cTargetInfo record;
    record.staticAddress = field<std::uint8_t>(item, "static_address", kByte);
    record.dynamicAddress = field<std::uint8_t>(item, "dynamic_address", kByte);
    const auto pid = field<nb::bytes>(item, "pid", "a bytes object");
    // A shorter pid leaves the remaining bytes of the field at their default. A longer one is cut,
    // so an 8-byte pid keeps its first 6.
    std::copy_n(static_cast<const std::uint8_t*>(pid.data()), std::min(pid.size(), record.pid.size()),
                record.pid.begin());
    record.bcr = field<std::uint8_t>(item, "bcr", kByte);
    record.dcr = field<std::uint8_t>(item, "dcr", kByte);
    record.mwl = field<std::uint16_t>(item, "mwl", kWord);
    record.mrl = field<std::uint16_t>(item, "mrl", kWord);
    record.maxIbiPayloadLength = field<std::uint8_t>(item, "max_ibi_payload_length", kByte);
    record.configuration = field<std::uint8_t>(item, "configuration", kByte);
    records.push_back(record);
  }
  return records;
}

nb::list targetsToPython(const std::vector<velmo::I3cTargetInfo>& targets) {
  nb::list result;
  for (const auto& record : targets) {
    nb::dict entry;
    entry["static_address"] = record.staticAddress;
    entry["dynamic_address"] = record.dynamicAddress;
    entry["pid"] = nb::bytes(record.pid.data(), record.pid.size());
    entry["bcr"] = record.bcr;
    entry["dcr"] = record.dcr;
    entry["mwl"] = record.mwl;
    entry["mrl"] = record.mrl;
    entry["max_ibi_payload_length"] = record.maxIbiPayloadLength;
    entry["configuration"] = record.configuration;
    result.append(entry);
  }
  return result;
}

}  // namespace rirevovozo
