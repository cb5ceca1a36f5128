// The Python forms of a command method's native parameters, shared by the
// synchronous and the asynchronous device class: how each parameter is
// received from Python (`Python`), held across the release of the
// interpreter lock (`Held`), and passed to the SDK.
//
// Python forms: integers and bools as themselves (nanobind refuses values
// outside the parameter's range with TypeError); enumerations as ints of the
// width the class's forms name (below) or as their members; ByteView as bytes; OptionalByteView
// as bytes or None; an optional byte as int or None; I3C target lists as
// sequences of dictionaries (i3c_target_info.h).
// Errors: conversion errors raise, with the interpreter lock held, before
// anything is sent. Threading: `hold` needs the interpreter lock, `pass`
// does not touch Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "common/byte_buffer.h"
#include "protocol/enums.h"
#include "protocol/records.h"
#include "protocol/velmo_async_sdk.h"
#include "python/i3c_target_info.h"

namespace rirevovozo {

// The asynchronous class takes an enumeration value as an int of its
// underlying type; the encoder cuts it to its field.
struct AsyncForms {
  template <typename E>
  using EnumInt = std::underlying_type_t<E>;
};

// The synchronous class takes an enumeration value as one byte, so a value
// that does not fit is refused before anything is sent.
struct SyncForms {
  template <typename E>
  using EnumInt = std::uint8_t;
};

// Enumerations taken as their own members instead: the UART settings, so
// that a baud rate is never given as a number of bits per second by mistake.
// Their Python arguments also carry noconvert, which refuses a bare int.
template <typename E>
inline constexpr bool kTakenAsMember = false;
template <>
inline constexpr bool kTakenAsMember<velmo::UartBaudRate> = true;
template <>
inline constexpr bool kTakenAsMember<velmo::UartHwHandshake> = true;
template <>
inline constexpr bool kTakenAsMember<velmo::UartParity> = true;
template <>
inline constexpr bool kTakenAsMember<velmo::UartDataSize> = true;
template <>
inline constexpr bool kTakenAsMember<velmo::UartStopBit> = true;

// `P` is a native parameter type, `Forms` one of the two above.
template <typename P, typename Forms>
struct Arg {
  static_assert(std::is_integral_v<P>, "add an Arg specialisation for this parameter type");
  using Python = P;
  using Held = P;
  static Held hold(Python value) { return value; }
  static P pass(const Held& held) { return held; }
};

template <typename P, typename Forms>
requires std::is_enum_v<P>
struct Arg<P, Forms> {
  using Python = std::conditional_t<kTakenAsMember<P>, P, typename Forms::template EnumInt<P>>;
  using Held = P;
  static Held hold(Python value) { return static_cast<P>(value); }
  static P pass(const Held& held) { return held; }
};

template <typename Forms>
struct Arg<velmo::ByteView, Forms> {
  // Borrowed from the call's arguments: the bytes are copied out at once.
  using Python = const nanobind::bytes&;
  using Held = velmo::ByteBuffer;
  static Held hold(Python bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.c_str());
    return Held(data, data + bytes.size());
  }
  static velmo::ByteView pass(const Held& held) { return held; }
};

template <typename Forms>
struct Arg<velmo::OptionalByteView, Forms> {
  using Python = const std::optional<nanobind::bytes>&;
  using Held = std::optional<velmo::ByteBuffer>;
  static Held hold(Python bytes) {
    if (!bytes) return std::nullopt;
    return Arg<velmo::ByteView, Forms>::hold(*bytes);
  }
  static velmo::OptionalByteView pass(const Held& held) {
    if (!held) return std::nullopt;
    return velmo::ByteView(*held);
  }
};

template <typename Forms>
struct Arg<std::optional<std::uint8_t>, Forms> {
  using Python = std::optional<std::uint8_t>;
  using Held = Python;
  static Held hold(Python value) { return value; }
  static Python pass(const Held& held) { return held; }
};

template <typename Forms>
struct Arg<std::span<const velmo::I3cTargetInfo>, Forms> {
  using Python = nanobind::handle;
  using Held = std::vector<velmo::I3cTargetInfo>;
  static Held hold(nanobind::handle targets) { return targetsFromPython(targets); }
  static std::span<const velmo::I3cTargetInfo> pass(const Held& held) { return held; }
};

}  // namespace rirevovozo
