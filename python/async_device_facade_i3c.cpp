// AsyncDeviceFacade: I3C controller, transfer and CCC commands.
#include <cstdint>
#include <vector>

#include <nanobind/stl/vector.h>

#include "python/async_command.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::VelmoAsyncSDK;

// I3cTransferFlags.START_WITH_7E, the SDR transfers' default.
constexpr std::uint32_t kStartWith7E = 2;

// Registers the Python I3C command methods on the facade class. bindControllerAndTransfers covers
// controller setup, the bus, the target table and private transfers, bindCcc covers the common
// command codes, and bind_async_device_facade_i3c runs both. Most methods go through defAsync,
// which pairs a VelmoAsyncSDK member function with the Python name, the keyword names in parameter
// order, any defaults and a docstring. i3c_ccc_setaasa is written out by hand around
// AsyncDeviceFacade::send. Where a flags keyword has a default, that default is 0, except for the
// SDR transfers, which default to kStartWith7E.
void bindControllerAndTransfers(AsyncDeviceFacadeClass& cls) {
  // The three frequencies and the drive strength are taken in this order, and i3c_set_parameters
  // below takes the same four to change them later.
  defAsync<&VelmoAsyncSDK::i3cControllerInit>(cls, "i3c_controller_init", "push_pull_frequency"_a,
                                              "open_drain_frequency"_a, "i2c_open_drain_frequency"_a,
                                              "drive_strength"_a, "Initialise the I3C controller.");
  defAsync<&VelmoAsyncSDK::i3cSetParameters>(cls, "i3c_set_parameters", "push_pull_frequency"_a,
                                             "open_drain_frequency"_a, "i2c_open_drain_frequency"_a, "drive_strength"_a,
                                             "Change the I3C controller's settings.");
  // nb::sig replaces the generated Python signature, so stubs show an int id first and targets as
  // a sequence of dictionaries. The dictionaries are converted, and their errors raised, before
  // any frame is sent.
  defAsync<&VelmoAsyncSDK::i3cInitBus>(
      cls, "i3c_init_bus", "targets"_a,
      nb::sig("def i3c_init_bus(self, id: int, targets: collections.abc.Sequence[dict[str, object]]) -> int"),
      "Initialise the bus with these target dictionaries.");
  defAsync<&VelmoAsyncSDK::i3cResetBus>(cls, "i3c_reset_bus", "Reset the I3C bus.");
  defAsync<&VelmoAsyncSDK::i3cGetDeviceTable>(cls, "i3c_get_device_table", "Ask for the controller's target table.");
  defAsync<&VelmoAsyncSDK::i3cSetTargetDeviceConfiguration>(cls, "i3c_set_target_device_configuration", "address"_a,
                                                            "configuration"_a,
                                                            "Change one target's entry in the target table.");
  // The legacy I2C transfers have no flags default, unlike the SDR ones below, so callers must
  // always pass flags.
  defAsync<&VelmoAsyncSDK::i3cLegacyI2cWrite>(cls, "i3c_legacy_i2c_write", "address"_a, "subaddress"_a, "data"_a,
                                              "flags"_a, "Write to a legacy I2C target on the I3C bus.");
  defAsync<&VelmoAsyncSDK::i3cLegacyI2cRead>(cls, "i3c_legacy_i2c_read", "address"_a, "subaddress"_a, "length"_a,
                                             "flags"_a, "Read from a legacy I2C target on the I3C bus.");
  // flags defaults to kStartWith7E (2) here, so an SDR call that omits flags is not the same as
  // one passing flags=0.
  defAsync<&VelmoAsyncSDK::i3cSdrWrite>(cls, "i3c_sdr_write", "address"_a, "subaddress"_a, "data"_a,
                                        "flags"_a = kStartWith7E, "SDR private write.");
  defAsync<&VelmoAsyncSDK::i3cSdrRead>(cls, "i3c_sdr_read", "address"_a, "subaddress"_a, "length"_a,
                                       "flags"_a = kStartWith7E, "SDR private read.");
  // HDR-DDR transfers take a command keyword where the SDR ones take a subaddress, and their flags
  // default to 0, not to kStartWith7E.
  defAsync<&VelmoAsyncSDK::i3cHdrDdrWrite>(cls, "i3c_hdr_ddr_write", "address"_a, "command"_a, "data"_a, "flags"_a = 0,
                                           "HDR-DDR write.");
  defAsync<&VelmoAsyncSDK::i3cHdrDdrRead>(cls, "i3c_hdr_ddr_read", "address"_a, "command"_a, "length"_a, "flags"_a = 0,
                                          "HDR-DDR read.");
  defAsync<&VelmoAsyncSDK::i3cTargetResetPattern>(cls, "i3c_target_reset_pattern", "Send the target reset pattern.");
  defAsync<&VelmoAsyncSDK::i3cHdrExitPattern>(cls, "i3c_hdr_exit_pattern", "Send the HDR exit pattern.");
}

// Each named CCC wrapper takes only the fields its command needs, whereas i3c_ccc_transfer takes
// every field from the caller, including ccc and defining_byte.
void bindCcc(AsyncDeviceFacadeClass& cls) {
  // data defaults to empty bytes, so payload-free CCCs can leave it out. payload_length is still
  // passed on its own and is not worked out from data here.
  defAsync<&VelmoAsyncSDK::i3cCccTransfer>(cls, "i3c_ccc_transfer", "address"_a, "direction"_a, "mode"_a, "flags"_a,
                                           "type"_a, "payload_length"_a, "ccc"_a, "defining_byte"_a,
                                           "data"_a = nb::bytes("", 0), "Send any CCC.");
  // RSTDAA takes only flags, which default to 0.
  defAsync<&VelmoAsyncSDK::i3cCccRSTDAA>(cls, "i3c_ccc_rstdaa", "flags"_a = 0, "Reset all dynamic addresses.");
  // Uses the same signature override as i3c_init_bus, so the sequence of target dictionaries is
  // converted before sending.
  defAsync<&VelmoAsyncSDK::i3cCccENTDAA>(
      cls, "i3c_ccc_entdaa", "targets"_a,
      nb::sig("def i3c_ccc_entdaa(self, id: int, targets: collections.abc.Sequence[dict[str, object]]) -> int"),
      "Run dynamic address assignment for these target dictionaries.");
  // The static address comes first and the dynamic address to assign comes second.
  defAsync<&VelmoAsyncSDK::i3cCccSETDASA>(cls, "i3c_ccc_setdasa", "static_address"_a, "dynamic_address"_a,
                                          "flags"_a = 0, "Assign a dynamic address from a static one.");
  // Written out by hand instead of through defAsync: the addresses arrive as a std::vector through
  // nanobind's list conversion, and flags arrives as a plain uint32.
  cls.def(
      "i3c_ccc_setaasa",
      [](AsyncDeviceFacade& self, velmo::TransactionId id, const std::vector<std::uint8_t>& staticAddresses,
         std::uint32_t flags) {
        // The lambda captures id and the vector by reference, which holds because send calls it
        // before returning. A static_addresses conversion error raises TypeError before send is
        // reached, so nothing is sent in that case.
        return self.send([&](VelmoAsyncSDK& sdk) {
          // The flags value is cast to I3cTransferFlags unchanged; no value is refused at this
          // point.
          return sdk.i3cCccSETAASA(id, staticAddresses, static_cast<velmo::I3cTransferFlags>(flags));
        });
      },
      "id"_a, "static_addresses"_a, "flags"_a = 0, "Use the static addresses as dynamic addresses.");
  defAsync<&VelmoAsyncSDK::i3cCccSETNEWDA>(cls, "i3c_ccc_setnewda", "old_dynamic_address"_a, "new_dynamic_address"_a,
                                           "flags"_a = 0, "Change a target's dynamic address.");
  defAsync<&VelmoAsyncSDK::i3cCccENECBroadcast>(cls, "i3c_ccc_enec_broadcast", "events"_a, "flags"_a = 0,
                                                "Enable target events on every target.");
  defAsync<&VelmoAsyncSDK::i3cCccDISECBroadcast>(cls, "i3c_ccc_disec_broadcast", "events"_a, "flags"_a = 0,
                                                 "Disable target events on every target.");
  defAsync<&VelmoAsyncSDK::i3cCccENECDirect>(cls, "i3c_ccc_enec_direct", "address"_a, "events"_a, "flags"_a = 0,
                                             "Enable target events on one target.");
  defAsync<&VelmoAsyncSDK::i3cCccDISECDirect>(cls, "i3c_ccc_disec_direct", "address"_a, "events"_a, "flags"_a = 0,
                                              "Disable target events on one target.");

  // The Broadcast variants take only flags, while the Direct variants below add the target address
  // as the first keyword.
  defAsync<&VelmoAsyncSDK::i3cCccENTAS0Broadcast>(cls, "i3c_ccc_entas0_broadcast", "flags"_a = 0,
                                                  "Broadcast this CCC.");
  defAsync<&VelmoAsyncSDK::i3cCccENTAS1Broadcast>(cls, "i3c_ccc_entas1_broadcast", "flags"_a = 0,
                                                  "Broadcast this CCC.");
  defAsync<&VelmoAsyncSDK::i3cCccENTAS2Broadcast>(cls, "i3c_ccc_entas2_broadcast", "flags"_a = 0,
                                                  "Broadcast this CCC.");
  defAsync<&VelmoAsyncSDK::i3cCccENTAS3Broadcast>(cls, "i3c_ccc_entas3_broadcast", "flags"_a = 0,
                                                  "Broadcast this CCC.");
  defAsync<&VelmoAsyncSDK::i3cCccRSTGRPABroadcast>(cls, "i3c_ccc_rstgrpa_broadcast", "flags"_a = 0,
                                                   "Broadcast this CCC.");
  defAsync<&VelmoAsyncSDK::i3cCccENTAS0Direct>(cls, "i3c_ccc_entas0_direct", "address"_a, "flags"_a = 0,
                                               "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccENTAS1Direct>(cls, "i3c_ccc_entas1_direct", "address"_a, "flags"_a = 0,
                                               "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccENTAS2Direct>(cls, "i3c_ccc_entas2_direct", "address"_a, "flags"_a = 0,
                                               "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccENTAS3Direct>(cls, "i3c_ccc_entas3_direct", "address"_a, "flags"_a = 0,
                                               "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccRSTGRPADirect>(cls, "i3c_ccc_rstgrpa_direct", "address"_a, "flags"_a = 0,
                                                "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccGETMWL>(cls, "i3c_ccc_getmwl", "address"_a, "flags"_a = 0,
                                         "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccGETMRL>(cls, "i3c_ccc_getmrl", "address"_a, "flags"_a = 0,
                                         "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccGETPID>(cls, "i3c_ccc_getpid", "address"_a, "flags"_a = 0,
                                         "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccGETBCR>(cls, "i3c_ccc_getbcr", "address"_a, "flags"_a = 0,
                                         "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccGETDCR>(cls, "i3c_ccc_getdcr", "address"_a, "flags"_a = 0,
                                         "Send this CCC to one target.");
  // GETMXDS and GETXTIME call their address keyword target_address rather than address, so keyword
  // callers must use that spelling.
  defAsync<&VelmoAsyncSDK::i3cCccGETMXDS>(cls, "i3c_ccc_getmxds", "target_address"_a, "flags"_a = 0,
                                          "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccGETXTIME>(cls, "i3c_ccc_getxtime", "target_address"_a, "flags"_a = 0,
                                           "Send this CCC to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccSETMWLBroadcast>(cls, "i3c_ccc_setmwl_broadcast", "mwl"_a, "flags"_a = 0,
                                                  "Set every target's maximum write length.");
  defAsync<&VelmoAsyncSDK::i3cCccSETMWLDirect>(cls, "i3c_ccc_setmwl_direct", "address"_a, "mwl"_a, "flags"_a = 0,
                                               "Set one target's maximum write length.");
  // .none() lets ibi_length accept None, which is also its default, so the IBI length can be
  // omitted or passed explicitly as None.
  defAsync<&VelmoAsyncSDK::i3cCccSETMRLBroadcast>(cls, "i3c_ccc_setmrl_broadcast", "mrl"_a,
                                                  "ibi_length"_a.none() = nb::none(), "flags"_a = 0,
                                                  "Set every target's maximum read length (and IBI length).");
  defAsync<&VelmoAsyncSDK::i3cCccSETMRLDirect>(cls, "i3c_ccc_setmrl_direct", "address"_a, "mrl"_a,
                                               "ibi_length"_a.none() = nb::none(), "flags"_a = 0,
                                               "Set one target's maximum read length (and IBI length).");
  // def_byte accepts None and defaults to it, so a GETCAPS without a defining byte needs only the
  // target address.
  defAsync<&VelmoAsyncSDK::i3cCccGETCAPS>(cls, "i3c_ccc_getcaps", "target_address"_a, "def_byte"_a.none() = nb::none(),
                                          "flags"_a = 0, "Ask a target for its capabilities.");
  defAsync<&VelmoAsyncSDK::i3cCccGETSTATUS>(cls, "i3c_ccc_getstatus", "target_address"_a,
                                            "def_byte"_a.none() = nb::none(), "flags"_a = 0,
                                            "Ask a target for its status.");
  // sub_cmd_byte is required, while data accepts None and defaults to it.
  defAsync<&VelmoAsyncSDK::i3cCccSETXTIMEBroadcast>(cls, "i3c_ccc_setxtime_broadcast", "sub_cmd_byte"_a,
                                                    "data"_a.none() = nb::none(), "flags"_a = 0, "Broadcast SETXTIME.");
  defAsync<&VelmoAsyncSDK::i3cCccSETXTIMEDirect>(cls, "i3c_ccc_setxtime_direct", "target_address"_a, "sub_cmd_byte"_a,
                                                 "data"_a.none() = nb::none(), "flags"_a = 0,
                                                 "Send SETXTIME to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccSETBUSCONBroadcast>(cls, "i3c_ccc_setbuscon_broadcast", "context"_a,
                                                     "data"_a.none() = nb::none(), "flags"_a = 0,
                                                     "Broadcast SETBUSCON.");
  // Unlike GETCAPS, RSTACT requires def_byte, and the Direct form below also requires direction.
  defAsync<&VelmoAsyncSDK::i3cCccRSTACTBroadcast>(cls, "i3c_ccc_rstact_broadcast", "def_byte"_a, "flags"_a = 0,
                                                  "Broadcast the target reset action.");
  defAsync<&VelmoAsyncSDK::i3cCccRSTACTDirect>(cls, "i3c_ccc_rstact_direct", "target_address"_a, "def_byte"_a,
                                               "direction"_a, "flags"_a = 0,
                                               "Send the target reset action to one target.");
  defAsync<&VelmoAsyncSDK::i3cCccSETGRPADirect>(cls, "i3c_ccc_setgrpa_direct", "target_address"_a, "grpa"_a,
                                                "flags"_a = 0, "Assign a target to a group address.");
}

}  // namespace

// The two helpers add distinct method names, so the order in which they are called does not change
// the resulting class.
void bind_async_device_facade_i3c(AsyncDeviceFacadeClass& cls) {
  bindControllerAndTransfers(cls);
  bindCcc(cls);
}

}  // namespace rirevovozo
