// Registers every configuration enumeration under its Python name and kind,
// then StatusCode. The member tables come from protocol/enums.h and
// protocol/status_code.h, so nothing here repeats a name or a value.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nanobind/nanobind.h>

#include "protocol/enums.h"
#include "protocol/status_code.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace rirevovozo {

namespace {

template <typename T>
void bindEnum(nb::module_& m) {
  using Info = velmo::EnumInfo<T>;
  const std::string pythonName(Info::pythonName);

  nb::enum_<T> enumeration = [&] {
    switch (Info::kind) {
      case velmo::EnumKind::Int:
        return nb::enum_<T>(m, pythonName.c_str(), nb::is_arithmetic());
      case velmo::EnumKind::Flag:
        return nb::enum_<T>(m, pythonName.c_str(), nb::is_arithmetic(), nb::is_flag());
      case velmo::EnumKind::Plain:
        break;
    }
    // Members of a plain enumeration do not compare equal to ints, but an
    // integer parameter of a raw method takes them: the binding converts
    // whatever has __index__, so a member costs no conversion in Python.
    nb::enum_<T> plain(m, pythonName.c_str());
    plain.def(
        "__index__", [](T member) { return static_cast<std::int64_t>(member); },
        "The member's value, for integer parameters.");
    return plain;
  }();

  // A member whose value an earlier member already has becomes an alias of
  // that member, as Python's own enum classes do (SKIP_EXIT_PATTERN is NONSTOP).
  nb::dict memberMap = nb::borrow<nb::dict>(enumeration.attr("_member_map_"));
  for (std::size_t i = 0; i < Info::members.size(); ++i) {
    const auto& member = Info::members[i];
    const std::string memberName(member.name);
    std::string_view canonical;
    for (std::size_t j = 0; j < i; ++j) {
      if (Info::members[j].value == member.value) {
        canonical = Info::members[j].name;
        break;
      }
    }
    if (canonical.empty()) {
      enumeration.value(memberName.c_str(), member.value);
    } else {
      nb::object original = enumeration.attr(nb::str(canonical.data(), canonical.size()));
      nb::setattr(enumeration, memberName.c_str(), original);
      memberMap[memberName.c_str()] = original;
    }
  }
}

template <typename Tuple, std::size_t... I>
void bindAll(nb::module_& m, std::index_sequence<I...>) {
  (bindEnum<std::tuple_element_t<I, Tuple>>(m), ...);
}

void bindStatusCode(nb::module_& m) {
  // A plain enumeration: status members do not compare equal to ints.
  nb::enum_<velmo::StatusCode> statusCode(m, "StatusCode");
  for (const auto& entry : velmo::kStatusCodes) {
    statusCode.value(std::string(entry.name).c_str(), entry.code);
  }
}

}  // namespace

void bind_enums(nb::module_& m) {
  bindAll<velmo::RegisteredEnums>(m, std::make_index_sequence<std::tuple_size_v<velmo::RegisteredEnums>>{});
  bindStatusCode(m);
}

}  // namespace rirevovozo
