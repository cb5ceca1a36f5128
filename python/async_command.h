// Binding an asynchronous command method: one template turns a VelmoAsyncSDK
// member function into the Python method that takes the transaction id and
// the Python forms of the member's other parameters, copies them while the
// interpreter lock is held, sends with it released and returns the status as
// an int.
//
// Python forms: those of command_args.h, enumerations as ints of their
// underlying type (AsyncForms), cut to the field when encoded.
// Errors: conversion errors raise before anything is sent; a status is never
// raised. Threading: the generated methods run on the calling Python thread
// and block only while the frame is written.
#pragma once

#include <tuple>
#include <utility>

#include <nanobind/nanobind.h>

#include "protocol/velmo_async_sdk.h"
#include "python/async_device_facade.h"
#include "python/command_args.h"

namespace rirevovozo {

namespace async_detail {

template <typename Method>
struct Binder;

template <typename... Params>
struct Binder<velmo::StatusCode (velmo::VelmoAsyncSDK::*)(velmo::TransactionId, Params...)> {
  template <typename P>
  using A = Arg<P, AsyncForms>;

  template <auto method>
  static auto make() {
    return [](AsyncDeviceFacade& self, velmo::TransactionId id, typename A<Params>::Python... args) -> int {
      std::tuple<typename A<Params>::Held...> held{A<Params>::hold(std::move(args))...};
      return self.send([&](velmo::VelmoAsyncSDK& sdk) {
        return std::apply([&](const auto&... values) { return (sdk.*method)(id, A<Params>::pass(values)...); }, held);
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
