// DeviceFacade: I3C common command codes (CCCs). Each Python method calls the
// VelmoSDK method named after the CCC; every `flags` argument defaults to 0.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/i3c_target_info.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::I3cTransferFlags;
using velmo::StatusCode;
using velmo::VelmoSDK;

I3cTransferFlags asFlags(std::uint8_t flags) { return static_cast<I3cTransferFlags>(flags); }

// Optional CCC data: copied so the SDK sees a view of memory the call owns.
struct OptionalData {
  explicit OptionalData(const std::optional<nb::bytes>& data) {
    if (data) bytes = copyBytes(*data);
    present = data.has_value();
  }
  VelmoSDK::OptionalBytes view() const {
    if (!present) return std::nullopt;
    return VelmoSDK::Bytes(bytes);
  }
  velmo::ByteBuffer bytes;
  bool present = false;
};

// CCCs whose only argument is the flags byte.
struct FlagsOnlyCcc {
  const char* name;
  StatusCode (VelmoSDK::*method)(I3cTransferFlags);
};
constexpr FlagsOnlyCcc kFlagsOnlyCccs[] = {
    {"i3c_ccc_rstdaa", &VelmoSDK::i3cCccRSTDAA},
    {"i3c_ccc_entas0_broadcast", &VelmoSDK::i3cCccENTAS0Broadcast},
    {"i3c_ccc_entas1_broadcast", &VelmoSDK::i3cCccENTAS1Broadcast},
    {"i3c_ccc_entas2_broadcast", &VelmoSDK::i3cCccENTAS2Broadcast},
    {"i3c_ccc_entas3_broadcast", &VelmoSDK::i3cCccENTAS3Broadcast},
    {"i3c_ccc_rstgrpa_broadcast", &VelmoSDK::i3cCccRSTGRPABroadcast},
};

// Direct CCCs that carry only the target address.
struct AddressedCcc {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, I3cTransferFlags);
};
constexpr AddressedCcc kAddressedCccs[] = {
    {"i3c_ccc_entas0_direct", &VelmoSDK::i3cCccENTAS0Direct},
    {"i3c_ccc_entas1_direct", &VelmoSDK::i3cCccENTAS1Direct},
    {"i3c_ccc_entas2_direct", &VelmoSDK::i3cCccENTAS2Direct},
    {"i3c_ccc_entas3_direct", &VelmoSDK::i3cCccENTAS3Direct},
    {"i3c_ccc_rstgrpa_direct", &VelmoSDK::i3cCccRSTGRPADirect},
};

// ENEC / DISEC: an I3cEvent bit set, broadcast or to one target.
struct EventBroadcastCcc {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, I3cTransferFlags);
};
constexpr EventBroadcastCcc kEventBroadcastCccs[] = {
    {"i3c_ccc_enec_broadcast", &VelmoSDK::i3cCccENECBroadcast},
    {"i3c_ccc_disec_broadcast", &VelmoSDK::i3cCccDISECBroadcast},
};
struct EventDirectCcc {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint8_t, I3cTransferFlags);
};
constexpr EventDirectCcc kEventDirectCccs[] = {
    {"i3c_ccc_enec_direct", &VelmoSDK::i3cCccENECDirect},
    {"i3c_ccc_disec_direct", &VelmoSDK::i3cCccDISECDirect},
};

// GET CCCs answered with raw bytes.
struct ByteGetter {
  const char* name;
  const char* addressName;
  StatusCode (VelmoSDK::*method)(std::uint8_t, velmo::ByteBuffer&, I3cTransferFlags);
};
constexpr ByteGetter kByteGetters[] = {
    {"i3c_ccc_getpid", "address", &VelmoSDK::i3cCccGETPID},
    {"i3c_ccc_getmxds", "target_address", &VelmoSDK::i3cCccGETMXDS},
    {"i3c_ccc_getxtime", "target_address", &VelmoSDK::i3cCccGETXTIME},
};
struct ByteGetterWithDefiningByte {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, velmo::ByteBuffer&, std::optional<std::uint8_t>, I3cTransferFlags);
};
constexpr ByteGetterWithDefiningByte kByteGettersWithDefiningByte[] = {
    {"i3c_ccc_getcaps", &VelmoSDK::i3cCccGETCAPS},
    {"i3c_ccc_getstatus", &VelmoSDK::i3cCccGETSTATUS},
};
struct RegisterGetter {
  const char* name;
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint8_t&, I3cTransferFlags);
};
constexpr RegisterGetter kRegisterGetters[] = {
    {"i3c_ccc_getbcr", &VelmoSDK::i3cCccGETBCR},
    {"i3c_ccc_getdcr", &VelmoSDK::i3cCccGETDCR},
};

void bindTabledCccs(DeviceFacadeClass& cls) {
  for (const auto& ccc : kFlagsOnlyCccs) {
    cls.def(
        ccc.name,
        [ccc](DeviceFacade& self, std::uint8_t flags) {
          self.run(ccc.name, [&](VelmoSDK& sdk) { return (sdk.*ccc.method)(asFlags(flags)); });
        },
        "flags"_a = 0);
  }
  for (const auto& ccc : kAddressedCccs) {
    cls.def(
        ccc.name,
        [ccc](DeviceFacade& self, std::uint8_t address, std::uint8_t flags) {
          self.run(ccc.name, [&](VelmoSDK& sdk) { return (sdk.*ccc.method)(address, asFlags(flags)); });
        },
        "address"_a, "flags"_a = 0);
  }
  for (const auto& ccc : kEventBroadcastCccs) {
    cls.def(
        ccc.name,
        [ccc](DeviceFacade& self, std::uint8_t events, std::uint8_t flags) {
          self.run(ccc.name, [&](VelmoSDK& sdk) { return (sdk.*ccc.method)(events, asFlags(flags)); });
        },
        "events"_a, "flags"_a = 0, "events: I3cEvent bits.");
  }
  for (const auto& ccc : kEventDirectCccs) {
    cls.def(
        ccc.name,
        [ccc](DeviceFacade& self, std::uint8_t address, std::uint8_t events, std::uint8_t flags) {
          self.run(ccc.name, [&](VelmoSDK& sdk) { return (sdk.*ccc.method)(address, events, asFlags(flags)); });
        },
        "address"_a, "events"_a, "flags"_a = 0, "events: I3cEvent bits.");
  }
  for (const auto& ccc : kByteGetters) {
    cls.def(
        ccc.name,
        [ccc](DeviceFacade& self, std::uint8_t address, std::uint8_t flags) {
          velmo::ByteBuffer out;
          self.run(ccc.name, [&](VelmoSDK& sdk) { return (sdk.*ccc.method)(address, out, asFlags(flags)); });
          return toBytes(out);
        },
        nb::arg(ccc.addressName), "flags"_a = 0);
  }
  for (const auto& ccc : kByteGettersWithDefiningByte) {
    cls.def(
        ccc.name,
        [ccc](DeviceFacade& self, std::uint8_t address, std::optional<std::uint8_t> definingByte, std::uint8_t flags) {
          velmo::ByteBuffer out;
          self.run(ccc.name,
                   [&](VelmoSDK& sdk) { return (sdk.*ccc.method)(address, out, definingByte, asFlags(flags)); });
          return toBytes(out);
        },
        "target_address"_a, "def_byte"_a.none() = nb::none(), "flags"_a = 0, "def_byte None sends no defining byte.");
  }
  for (const auto& ccc : kRegisterGetters) {
    cls.def(
        ccc.name,
        [ccc](DeviceFacade& self, std::uint8_t address, std::uint8_t flags) {
          std::uint8_t value = 0;
          self.run(ccc.name, [&](VelmoSDK& sdk) { return (sdk.*ccc.method)(address, value, asFlags(flags)); });
          return value;
        },
        "address"_a, "flags"_a = 0);
  }
}

void bindAddressAssignment(DeviceFacadeClass& cls) {
  defCommand(
      cls, "i3c_ccc_entdaa",
      [](DeviceFacade& self, std::string_view op, nb::handle targets) {
        const auto records = targetsFromPython(targets);
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccENTDAA(records); });
      },
      "targets"_a = nb::tuple(),
      nb::sig("def i3c_ccc_entdaa(self, targets: collections.abc.Sequence[dict[str, object]] = ()) -> None"),
      "Assign dynamic addresses to the targets described by these dictionaries.");
  defCommand(
      cls, "i3c_ccc_setdasa",
      [](DeviceFacade& self, std::string_view op, std::uint8_t staticAddress, std::uint8_t dynamicAddress,
         std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETDASA(staticAddress, dynamicAddress, asFlags(flags)); });
      },
      "static_address"_a, "dynamic_address"_a, "flags"_a = 0);
  defCommand(
      cls, "i3c_ccc_setaasa",
      [](DeviceFacade& self, std::string_view op, const std::vector<std::uint8_t>& staticAddresses,
         std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETAASA(staticAddresses, asFlags(flags)); });
      },
      "static_addresses"_a, "flags"_a = 0);
  defCommand(
      cls, "i3c_ccc_setnewda",
      [](DeviceFacade& self, std::string_view op, std::uint8_t oldAddress, std::uint8_t newAddress,
         std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETNEWDA(oldAddress, newAddress, asFlags(flags)); });
      },
      "old_dynamic_address"_a, "new_dynamic_address"_a, "flags"_a = 0);
}

void bindLengthLimits(DeviceFacadeClass& cls) {
  defCommand(
      cls, "i3c_ccc_getmwl",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint8_t flags) {
        std::uint16_t mwl = 0;
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccGETMWL(address, mwl, asFlags(flags)); });
        return mwl;
      },
      "address"_a, "flags"_a = 0, "The target's maximum write length.");
  defCommand(
      cls, "i3c_ccc_setmwl_broadcast",
      [](DeviceFacade& self, std::string_view op, std::uint16_t mwl, std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETMWLBroadcast(mwl, asFlags(flags)); });
      },
      "mwl"_a, "flags"_a = 0);
  defCommand(
      cls, "i3c_ccc_setmwl_direct",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint16_t mwl, std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETMWLDirect(address, mwl, asFlags(flags)); });
      },
      "address"_a, "mwl"_a, "flags"_a = 0);
  defCommand(
      cls, "i3c_ccc_getmrl",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint8_t flags) {
        std::uint16_t mrl = 0;
        std::optional<std::uint8_t> ibiLength;
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccGETMRL(address, mrl, ibiLength, asFlags(flags)); });
        return std::make_tuple(mrl, ibiLength);
      },
      "address"_a, "flags"_a = 0,
      "The target's maximum read length and its IBI payload length (None when not reported).");
  defCommand(
      cls, "i3c_ccc_setmrl_broadcast",
      [](DeviceFacade& self, std::string_view op, std::uint16_t mrl, std::optional<std::uint8_t> ibiLength,
         std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETMRLBroadcast(mrl, ibiLength, asFlags(flags)); });
      },
      "mrl"_a, "ibi_length"_a.none() = nb::none(), "flags"_a = 0);
  defCommand(
      cls, "i3c_ccc_setmrl_direct",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint16_t mrl,
         std::optional<std::uint8_t> ibiLength, std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETMRLDirect(address, mrl, ibiLength, asFlags(flags)); });
      },
      "address"_a, "mrl"_a, "ibi_length"_a.none() = nb::none(), "flags"_a = 0);
}

void bindTimingAndContext(DeviceFacadeClass& cls) {
  defCommand(
      cls, "i3c_ccc_setxtime_broadcast",
      [](DeviceFacade& self, std::string_view op, std::uint8_t subCommand, std::optional<nb::bytes> data,
         std::uint8_t flags) {
        const OptionalData extra(data);
        self.run(op,
                 [&](VelmoSDK& sdk) { return sdk.i3cCccSETXTIMEBroadcast(subCommand, extra.view(), asFlags(flags)); });
      },
      "sub_cmd_byte"_a, "data"_a.none() = nb::none(), "flags"_a = 0);
  defCommand(
      cls, "i3c_ccc_setxtime_direct",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint8_t subCommand,
         std::optional<nb::bytes> data, std::uint8_t flags) {
        const OptionalData extra(data);
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.i3cCccSETXTIMEDirect(address, subCommand, extra.view(), asFlags(flags));
        });
      },
      "target_address"_a, "sub_cmd_byte"_a, "data"_a.none() = nb::none(), "flags"_a = 0);
  defCommand(
      cls, "i3c_ccc_setbuscon_broadcast",
      [](DeviceFacade& self, std::string_view op, std::uint8_t context, std::optional<nb::bytes> data,
         std::uint8_t flags) {
        const OptionalData extra(data);
        self.run(op,
                 [&](VelmoSDK& sdk) { return sdk.i3cCccSETBUSCONBroadcast(context, extra.view(), asFlags(flags)); });
      },
      "context"_a, "data"_a.none() = nb::none(), "flags"_a = 0);
}

void bindResetsAndGroups(DeviceFacadeClass& cls) {
  defCommand(
      cls, "i3c_ccc_rstact_broadcast",
      [](DeviceFacade& self, std::string_view op, std::uint8_t definingByte, std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.i3cCccRSTACTBroadcast(static_cast<velmo::I3cTargetResetDefByte>(definingByte), asFlags(flags));
        });
      },
      "def_byte"_a, "flags"_a = 0, "def_byte: an I3cTargetResetDefByte value.");
  defCommand(
      cls, "i3c_ccc_rstact_direct",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint8_t definingByte,
         std::uint8_t direction, std::uint8_t flags) -> std::optional<std::uint8_t> {
        const auto transferDirection = static_cast<velmo::I3cTransferDirection>(direction);
        std::uint8_t readBack = 0;
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.i3cCccRSTACTDirect(address, static_cast<velmo::I3cTargetResetDefByte>(definingByte),
                                        transferDirection, &readBack, asFlags(flags));
        });
        if (transferDirection != velmo::I3cTransferDirection::READ) return std::nullopt;
        return readBack;
      },
      "target_address"_a, "def_byte"_a, "direction"_a, "flags"_a = 0,
      "Reset action for one target; with direction 1 (READ) returns the byte read back, else None.");
  defCommand(
      cls, "i3c_ccc_setgrpa_direct",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint8_t groupAddress, std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETGRPADirect(address, groupAddress, asFlags(flags)); });
      },
      "target_address"_a, "grpa"_a, "flags"_a = 0);
}

}  // namespace

void bind_device_facade_i3c_ccc(DeviceFacadeClass& cls) {
  bindAddressAssignment(cls);
  bindTabledCccs(cls);
  bindLengthLimits(cls);
  bindTimingAndContext(cls);
  bindResetsAndGroups(cls);
}

}  // namespace rirevovozo
