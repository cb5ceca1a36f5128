// Conversion between I3cTargetInfo records and the Python target dictionaries
// with the keys "static_address", "dynamic_address", "pid", "bcr", "dcr",
// "mwl", "mrl", "max_ibi_payload_length", "configuration".
// Errors: a missing key raises the mapping's KeyError; a value of the wrong
// type or range raises the binding layer's conversion error (a non-bytes pid
// included). Threading: needs the interpreter lock.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

#include "protocol/records.h"

namespace rirevovozo {

// Reads every item of `targets` (a sequence of mappings) into a record; the
// first min(len(pid), 6) pid bytes are kept, the rest of the field stays zero.
std::vector<velmo::I3cTargetInfo> targetsFromPython(nanobind::handle targets);

// One new dictionary per record, keys in the order above; "pid" is 6 bytes.
nanobind::list targetsToPython(const std::vector<velmo::I3cTargetInfo>& targets);

}  // namespace rirevovozo
