// Binding a blocking command method: one template turns a VelmoSDK member
// function into the DeviceFacade method that takes the Python forms of the
// member's input parameters, in their order, and returns its out-parameters.
//
// Python forms: those of command_args.h, enumerations as one byte
// (SyncForms). Out-parameters are the non-const references and pointers;
// the Python result is None without any, the only one's value, or a tuple
// of them in parameter order, each read as Out says. A method whose result
// needs more than that names a Result class (see OutValues).
// Errors: conversion errors raise before anything is sent; a non-zero status
// raises through DeviceFacade::run, naming the Python method.
// Threading: as DeviceFacade::run; out-parameters are converted once the
// interpreter lock is held again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include "common/byte_buffer.h"
#include "protocol/records.h"
#include "python/command_args.h"
#include "python/device_facade.h"
#include "python/i3c_target_info.h"
#include "python/values.h"
#include "sdk/velmo_sdk.h"

namespace rirevovozo {

// How an out-parameter's value (`T`, the type referred to) reads in Python.
template <typename T>
struct Out;

template <typename T>
requires std::is_integral_v<T>
struct Out<T> {
  static T toPython(T value) { return value; }
};

template <typename T>
requires std::is_enum_v<T>
struct Out<T> {
  static std::underlying_type_t<T> toPython(T value) { return static_cast<std::underlying_type_t<T>>(value); }
};

template <>
struct Out<velmo::ByteBuffer> {
  static nanobind::bytes toPython(const velmo::ByteBuffer& buffer) { return toBytes(buffer); }
};

template <>
struct Out<std::optional<std::uint8_t>> {
  static std::optional<std::uint8_t> toPython(std::optional<std::uint8_t> value) { return value; }
};

template <>
struct Out<std::vector<velmo::I3cTargetInfo>> {
  static nanobind::list toPython(const std::vector<velmo::I3cTargetInfo>& table) { return targetsToPython(table); }
};

// (webusb_enabled, cdc_enabled, cdc_mode)
template <>
struct Out<velmo::UsbConfig> {
  static std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> toPython(const velmo::UsbConfig& config) {
    return {config.webUsbEnabled, config.cdcEnabled, config.cdcMode};
  }
};

template <>
struct Out<velmo::VelmoSDK::DeviceInfo> {
  static DeviceInfo toPython(velmo::VelmoSDK::DeviceInfo&& info) {
    return makeDeviceInfo(std::move(info.manufacturer), std::move(info.product_name), std::move(info.serial_number),
                          std::move(info.hw_version), std::move(info.fw_version));
  }
};

// The default Result: every out-parameter as Out reads it. A Result class
// has a static `convert(operation, values...)` taking the out-parameters'
// values in parameter order; it may raise_for_status naming `operation`.
struct OutValues {
  template <typename... Values>
  static auto convert(std::string_view /*operation*/, Values&&... values) {
    if constexpr (sizeof...(Values) == 1) {
      return (Out<std::remove_cvref_t<Values>>::toPython(std::move(values)), ...);
    } else if constexpr (sizeof...(Values) > 1) {
      return std::make_tuple(Out<std::remove_cvref_t<Values>>::toPython(std::move(values))...);
    }
  }
};

namespace sync_detail {

template <typename P>
inline constexpr bool kIsOut = (std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>) ||
                               (std::is_pointer_v<P> && !std::is_const_v<std::remove_pointer_t<P>>);

// The value an out-parameter is written into, owned by the call.
template <typename P>
using OutValue = std::remove_pointer_t<std::remove_reference_t<P>>;

template <typename Method>
struct Binder;

template <typename... Params>
struct Binder<velmo::StatusCode (velmo::VelmoSDK::*)(Params...)> {
  template <typename P>
  using A = Arg<P, SyncForms>;
  // The input parameter types, and the values the out-parameters are
  // written into, each in parameter order.
  using Inputs =
      decltype(std::tuple_cat(std::declval<std::conditional_t<kIsOut<Params>, std::tuple<>, std::tuple<Params>>>()...));
  using Values = decltype(std::tuple_cat(
      std::declval<std::conditional_t<kIsOut<Params>, std::tuple<OutValue<Params>>, std::tuple<>>>()...));

  // Each parameter's place among the inputs or among the out-parameters.
  static constexpr std::array<std::size_t, sizeof...(Params)> kSlot = [] {
    constexpr std::array<bool, sizeof...(Params)> isOut{kIsOut<Params>...};
    std::array<std::size_t, sizeof...(Params)> slot{};
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    for (std::size_t i = 0; i < isOut.size(); ++i) slot[i] = isOut[i] ? outputs++ : inputs++;
    return slot;
  }();

  template <std::size_t I, typename Held>
  static decltype(auto) param(const Held& held, Values& values) {
    using P = std::tuple_element_t<I, std::tuple<Params...>>;
    if constexpr (!kIsOut<P>) {
      return A<P>::pass(std::get<kSlot[I]>(held));
    } else if constexpr (std::is_pointer_v<P>) {
      return &std::get<kSlot[I]>(values);
    } else {
      return std::get<kSlot[I]>(values);
    }
  }

  template <auto method, typename Held, std::size_t... I>
  static velmo::StatusCode call(velmo::VelmoSDK& sdk, const Held& held, Values& values, std::index_sequence<I...>) {
    return (sdk.*method)(param<I>(held, values)...);
  }

  // Holds the Python arguments in order, each in a local of its own (built
  // in place: a copied buffer is never moved), then runs the call and
  // converts the out-parameters. `held` refers to those held so far.
  template <auto method, typename Result, typename Held, typename Next, typename... Rest>
  static auto hold(DeviceFacade& self, std::string_view operation, const Held& held, Next&& next, Rest&&... rest) {
    using In = std::tuple_element_t<std::tuple_size_v<Held>, Inputs>;
    const typename A<In>::Held value = A<In>::hold(std::forward<Next>(next));
    return hold<method, Result>(self, operation, std::tuple_cat(held, std::tie(value)), std::forward<Rest>(rest)...);
  }

  template <auto method, typename Result, typename Held>
  static auto hold(DeviceFacade& self, std::string_view operation, const Held& held) {
    Values values{};
    self.run(operation, [&](velmo::VelmoSDK& sdk) {
      return call<method>(sdk, held, values, std::index_sequence_for<Params...>{});
    });
    return std::apply([operation](auto&... value) { return Result::convert(operation, std::move(value)...); }, values);
  }

  template <auto method, typename Result, typename... Ins>
  static auto make(const char* name, std::tuple<Ins...>*) {
    return [operation = std::string_view(name)](DeviceFacade& self, typename A<Ins>::Python... args) {
      return hold<method, Result>(self, operation, std::tuple<>(), std::move(args)...);
    };
  }

  template <auto method, typename Result>
  static auto make(const char* name) {
    return make<method, Result>(name, static_cast<Inputs*>(nullptr));
  }
};

}  // namespace sync_detail

// Defines the Python method `name` calling `method`. `extra` names the
// Python arguments (with their defaults) and may add a signature and a
// docstring.
template <auto method, typename Result = OutValues, typename... Extra>
void defSync(DeviceFacadeClass& cls, const char* name, const Extra&... extra) {
  cls.def(name, sync_detail::Binder<decltype(method)>::template make<method, Result>(name), extra...);
}

}  // namespace rirevovozo
