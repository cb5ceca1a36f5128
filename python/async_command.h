// Binding an asynchronous command method: one template turns a VelmoAsyncSDK
// member function into the Python method that takes the transaction id and
// the Python forms of the member's other parameters, copies them while the
// interpreter lock is held, sends with it released and returns the status as
// an int.
//
// Python forms: integers and bools as themselves (nanobind refuses values
// outside the parameter's range with TypeError); enumerations as ints of
// their underlying type, cut to the field when encoded; ByteView as bytes;
// OptionalByteView as bytes or None; I3C target lists as sequences of
// dictionaries (the synchronous class's conversion).
// Errors: conversion errors raise before anything is sent; a status is never
// raised. Threading: the generated methods run on the calling Python thread
// and block only while the frame is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "common/byte_buffer.h"
#include "protocol/records.h"
#include "protocol/velmo_async_sdk.h"
#include "python/async_device_facade.h"
#include "python/i3c_target_info.h"

namespace rirevovozo {

namespace async_detail {

// How one native parameter of type P is received from Python (`Python`),
// held across the release of the interpreter lock (`Held`), and passed.
template <typename P, typename = void>
struct Arg {
  static_assert(std::is_integral_v<P>, "add an Arg specialisation for this parameter type");
  using Python = P;
  using Held = P;
  static Held hold(Python value) { return value; }
  static P pass(const Held& held) { return held; }
};

template <typename P>
struct Arg<P, std::enable_if_t<std::is_enum_v<P>>> {
  using Python = std::underlying_type_t<P>;
  using Held = P;
  static Held hold(Python value) { return static_cast<P>(value); }
  static P pass(const Held& held) { return held; }
};

template <>
struct Arg<velmo::ByteView> {
  using Python = nanobind::bytes;
  using Held = velmo::ByteBuffer;
  static Held hold(const Python& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.c_str());
    return Held(data, data + bytes.size());
  }
  static velmo::ByteView pass(const Held& held) { return held; }
};

template <>
struct Arg<velmo::OptionalByteView> {
  using Python = std::optional<nanobind::bytes>;
  using Held = std::optional<velmo::ByteBuffer>;
  static Held hold(const Python& bytes) {
    if (!bytes) return std::nullopt;
    return Arg<velmo::ByteView>::hold(*bytes);
  }
  static velmo::OptionalByteView pass(const Held& held) {
    if (!held) return std::nullopt;
    return velmo::ByteView(*held);
  }
};

template <>
struct Arg<std::optional<std::uint8_t>> {
  using Python = std::optional<std::uint8_t>;
  using Held = Python;
  static Held hold(Python value) { return value; }
  static Python pass(const Held& held) { return held; }
};

template <>
struct Arg<std::span<const velmo::I3cTargetInfo>> {
  using Python = nanobind::handle;
  using Held = std::vector<velmo::I3cTargetInfo>;
  static Held hold(nanobind::handle targets) { return targetsFromPython(targets); }
  static std::span<const velmo::I3cTargetInfo> pass(const Held& held) { return held; }
};

template <typename Method>
struct Binder;

template <typename... Params>
struct Binder<velmo::StatusCode (velmo::VelmoAsyncSDK::*)(velmo::TransactionId, Params...)> {
  template <auto method>
  static auto make() {
    return [](AsyncDeviceFacade& self, velmo::TransactionId id, typename Arg<Params>::Python... args) -> int {
      std::tuple<typename Arg<Params>::Held...> held{Arg<Params>::hold(std::move(args))...};
      return self.send([&](velmo::VelmoAsyncSDK& sdk) {
        return std::apply([&](const auto&... values) { return (sdk.*method)(id, Arg<Params>::pass(values)...); }, held);
      });
    };
  }
};

}  // namespace async_detail

// Defines the Python method `name` sending with `method`. `extra` names the
// Python arguments after "id" (with their defaults) and may add a signature
// and a docstring.
template <auto method, typename... Extra>
void defAsync(AsyncDeviceFacadeClass& cls, const char* name, const Extra&... extra) {
  using namespace nanobind::literals;
  cls.def(name, async_detail::Binder<decltype(method)>::template make<method>(), "id"_a, extra...);
}

}  // namespace rirevovozo
