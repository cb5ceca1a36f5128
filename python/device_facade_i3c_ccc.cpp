// DeviceFacade: I3C common command codes (CCCs). Each Python method calls the
// VelmoSDK method named after the CCC; every `flags` argument defaults to 0.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/sync_command.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::I3cTransferFlags;
using velmo::VelmoSDK;

// Casts any byte to I3cTransferFlags without checking which bits are set, so unknown bits reach
// the SDK unchanged.
I3cTransferFlags asFlags(std::uint8_t flags) { return static_cast<I3cTransferFlags>(flags); }

void bindAddressAssignment(DeviceFacadeClass& cls) {
  // The empty-tuple default lets ENTDAA run without target descriptions; nb::sig shows the
  // argument as a sequence of dictionaries.
  defSync<&VelmoSDK::i3cCccENTDAA>(
      cls, "i3c_ccc_entdaa", "targets"_a = nb::tuple(),
      nb::sig("def i3c_ccc_entdaa(self, targets: collections.abc.Sequence[dict[str, object]] = ()) -> None"),
      "Assign dynamic addresses to the targets described by these dictionaries.");
  // Binds a static address to a dynamic one; flags defaults to 0 like every CCC here.
  defSync<&VelmoSDK::i3cCccSETDASA>(cls, "i3c_ccc_setdasa", "static_address"_a, "dynamic_address"_a, "flags"_a = 0);
  // Hand-written: the addresses come as a sequence of ints, not as bytes.
  defCommand(
      cls, "i3c_ccc_setaasa",
      [](DeviceFacade& self, std::string_view op, const std::vector<std::uint8_t>& staticAddresses,
         std::uint8_t flags) {
        // nanobind's vector caster builds staticAddresses from the Python sequence, so an item
        // that does not convert to a byte raises before run starts. The vector is captured by
        // reference, which holds because run blocks until the SDK call returns.
        self.run(op, [&](VelmoSDK& sdk) { return sdk.i3cCccSETAASA(staticAddresses, asFlags(flags)); });
      },
      "static_addresses"_a, "flags"_a = 0);
  // Moves a target from its old dynamic address to a new one.
  defSync<&VelmoSDK::i3cCccSETNEWDA>(cls, "i3c_ccc_setnewda", "old_dynamic_address"_a, "new_dynamic_address"_a,
                                     "flags"_a = 0);
}

void bindEventsAndGetters(DeviceFacadeClass& cls) {
  // Broadcast CCCs take only flags; the direct forms below add a target address.
  defSync<&VelmoSDK::i3cCccRSTDAA>(cls, "i3c_ccc_rstdaa", "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccENTAS0Broadcast>(cls, "i3c_ccc_entas0_broadcast", "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccENTAS1Broadcast>(cls, "i3c_ccc_entas1_broadcast", "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccENTAS2Broadcast>(cls, "i3c_ccc_entas2_broadcast", "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccENTAS3Broadcast>(cls, "i3c_ccc_entas3_broadcast", "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccRSTGRPABroadcast>(cls, "i3c_ccc_rstgrpa_broadcast", "flags"_a = 0);

  // Direct ENTAS forms mirror the broadcast ones, with the address of the single target first.
  defSync<&VelmoSDK::i3cCccENTAS0Direct>(cls, "i3c_ccc_entas0_direct", "address"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccENTAS1Direct>(cls, "i3c_ccc_entas1_direct", "address"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccENTAS2Direct>(cls, "i3c_ccc_entas2_direct", "address"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccENTAS3Direct>(cls, "i3c_ccc_entas3_direct", "address"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccRSTGRPADirect>(cls, "i3c_ccc_rstgrpa_direct", "address"_a, "flags"_a = 0);

  // Shared docstring: events is an int of I3cEvent bits for all four enable and disable calls.
  constexpr const char* kEvents = "events: I3cEvent bits.";
  defSync<&VelmoSDK::i3cCccENECBroadcast>(cls, "i3c_ccc_enec_broadcast", "events"_a, "flags"_a = 0, kEvents);
  defSync<&VelmoSDK::i3cCccDISECBroadcast>(cls, "i3c_ccc_disec_broadcast", "events"_a, "flags"_a = 0, kEvents);
  defSync<&VelmoSDK::i3cCccENECDirect>(cls, "i3c_ccc_enec_direct", "address"_a, "events"_a, "flags"_a = 0, kEvents);
  defSync<&VelmoSDK::i3cCccDISECDirect>(cls, "i3c_ccc_disec_direct", "address"_a, "events"_a, "flags"_a = 0, kEvents);

  // GETPID, GETBCR and GETDCR name their argument address, while GETMXDS, GETXTIME, GETCAPS and
  // GETSTATUS name it target_address; Python keyword callers must use the names as written.
  defSync<&VelmoSDK::i3cCccGETPID>(cls, "i3c_ccc_getpid", "address"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccGETMXDS>(cls, "i3c_ccc_getmxds", "target_address"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccGETXTIME>(cls, "i3c_ccc_getxtime", "target_address"_a, "flags"_a = 0);
  constexpr const char* kDefiningByte = "def_byte None sends no defining byte.";
  // .none() lets the caller pass None explicitly; with the nb::none() default, omitting def_byte
  // sends no defining byte.
  defSync<&VelmoSDK::i3cCccGETCAPS>(cls, "i3c_ccc_getcaps", "target_address"_a, "def_byte"_a.none() = nb::none(),
                                    "flags"_a = 0, kDefiningByte);
  defSync<&VelmoSDK::i3cCccGETSTATUS>(cls, "i3c_ccc_getstatus", "target_address"_a, "def_byte"_a.none() = nb::none(),
                                      "flags"_a = 0, kDefiningByte);
  // GETBCR and GETDCR read one characteristic byte each from the target at address.
  defSync<&VelmoSDK::i3cCccGETBCR>(cls, "i3c_ccc_getbcr", "address"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccGETDCR>(cls, "i3c_ccc_getdcr", "address"_a, "flags"_a = 0);
}

void bindLengthLimits(DeviceFacadeClass& cls) {
  defSync<&VelmoSDK::i3cCccGETMWL>(cls, "i3c_ccc_getmwl", "address"_a, "flags"_a = 0,
                                   "The target's maximum write length.");
  // The broadcast form sets the write length of all targets; the direct form below sets it for one
  // address.
  defSync<&VelmoSDK::i3cCccSETMWLBroadcast>(cls, "i3c_ccc_setmwl_broadcast", "mwl"_a, "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccSETMWLDirect>(cls, "i3c_ccc_setmwl_direct", "address"_a, "mwl"_a, "flags"_a = 0);
  // The IBI payload length part of the result is None when the target does not report it.
  defSync<&VelmoSDK::i3cCccGETMRL>(
      cls, "i3c_ccc_getmrl", "address"_a, "flags"_a = 0,
      "The target's maximum read length and its IBI payload length (None when not reported).");
  // ibi_length is optional; None omits it, and it comes before flags, so positional callers must
  // supply it to set flags.
  defSync<&VelmoSDK::i3cCccSETMRLBroadcast>(cls, "i3c_ccc_setmrl_broadcast", "mrl"_a,
                                            "ibi_length"_a.none() = nb::none(), "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccSETMRLDirect>(cls, "i3c_ccc_setmrl_direct", "address"_a, "mrl"_a,
                                         "ibi_length"_a.none() = nb::none(), "flags"_a = 0);
}

void bindTimingAndContext(DeviceFacadeClass& cls) {
  // data is optional and defaults to None; sub_cmd_byte is always required.
  defSync<&VelmoSDK::i3cCccSETXTIMEBroadcast>(cls, "i3c_ccc_setxtime_broadcast", "sub_cmd_byte"_a,
                                              "data"_a.none() = nb::none(), "flags"_a = 0);
  defSync<&VelmoSDK::i3cCccSETXTIMEDirect>(cls, "i3c_ccc_setxtime_direct", "target_address"_a, "sub_cmd_byte"_a,
                                           "data"_a.none() = nb::none(), "flags"_a = 0);
  // context is required, and data is optional as in SETXTIME.
  defSync<&VelmoSDK::i3cCccSETBUSCONBroadcast>(cls, "i3c_ccc_setbuscon_broadcast", "context"_a,
                                               "data"_a.none() = nb::none(), "flags"_a = 0);
}

void bindResetsAndGroups(DeviceFacadeClass& cls) {
  // def_byte is required here, unlike GETCAPS and GETSTATUS, and is the int value of an
  // I3cTargetResetDefByte.
  defSync<&VelmoSDK::i3cCccRSTACTBroadcast>(cls, "i3c_ccc_rstact_broadcast", "def_byte"_a, "flags"_a = 0,
                                            "def_byte: an I3cTargetResetDefByte value.");
  // Hand-written: whether there is a byte read back depends on the direction asked for.
  defCommand(
      cls, "i3c_ccc_rstact_direct",
      [](DeviceFacade& self, std::string_view op, std::uint8_t address, std::uint8_t definingByte,
         std::uint8_t direction, std::uint8_t flags) -> std::optional<std::uint8_t> {
        // Cast without a range check; any value other than READ is treated as a non-read below.
        const auto transferDirection = static_cast<velmo::I3cTransferDirection>(direction);
        // Starts at 0 so the byte handed to the SDK has a defined value before the call.
        std::uint8_t readBack = 0;
        // run throws for any non-zero status, so the lines after it run only when the SDK call
        // succeeded.
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.i3cCccRSTACTDirect(address, static_cast<velmo::I3cTargetResetDefByte>(definingByte),
                                        transferDirection, &readBack, asFlags(flags));
        });
        // Example: direction 1 (READ) returns readBack as an int; direction 0 or any other value
        // returns None even though the SDK was given the byte.
        if (transferDirection != velmo::I3cTransferDirection::READ) return std::nullopt;
        return readBack;
      },
      "target_address"_a, "def_byte"_a, "direction"_a, "flags"_a = 0,
      "Reset action for one target; with direction 1 (READ) returns the byte read back, else None.");
  // Assigns the group address grpa to one target.
  defSync<&VelmoSDK::i3cCccSETGRPADirect>(cls, "i3c_ccc_setgrpa_direct", "target_address"_a, "grpa"_a, "flags"_a = 0);
}

}  // namespace

// Each helper registers its own group of methods, and every Python name is defined once, so the
// order only affects registration.
void bind_device_facade_i3c_ccc(DeviceFacadeClass& cls) {
  bindAddressAssignment(cls);
  bindEventsAndGetters(cls);
  bindLengthLimits(cls);
  bindTimingAndContext(cls);
  bindResetsAndGroups(cls);
}

}  // namespace rirevovozo
