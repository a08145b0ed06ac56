#pragma once

// Reading command arguments from JSON by the call contract: no conversions
// (a number is never text), whole numbers only inside their type's range,
// records from an object (fields by exact name, unknown keys skipped) or from
// an array (fields in declaration order). Error texts name what was found and
// what was expected, e.g. "invalid type: integer `5`, expected a string".

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tenvar::decode {

using nlohmann::json;

// How a JSON value is named in an error: "integer `5`", "string \"a\"", "map".
[[nodiscard]] std::string unexpected(const json& value);
[[nodiscard]] std::string invalid_type(const json& value, std::string_view expected);
[[nodiscard]] std::string invalid_value(const json& value, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view field);

template <class T>
struct Decoder;

template <class T>
[[nodiscard]] Result<T> read(const json& value) {
  return Decoder<T>::read(value);
}

template <>
struct Decoder<std::string> {
  static Result<std::string> read(const json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static Result<bool> read(const json& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
}

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Decoder<T> {
  static Result<T> read(const json& value) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(value, integer_name<T>()));
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return fail(invalid_value(value, integer_name<T>()));
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          return fail(invalid_value(value, integer_name<T>()));
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          return fail(invalid_value(value, integer_name<T>()));
      }
      return static_cast<T>(v);
    }
    return fail(invalid_type(value, integer_name<T>()));
  }
};

// Absent and null both mean "not given".
template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> read(const json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = Decoder<T>::read(value);
    if (!inner) return fail(std::move(inner).error());
    return std::optional<T>(std::move(inner).value());
  }
};

template <class Map>
Result<Map> read_text_map(const json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  Map map;
  if constexpr (requires { map.reserve(std::size_t{}); }) {
    // Bounded so a huge object cannot make one call reserve unbounded memory up front.
    map.reserve(std::min<std::size_t>(value.size(), 21845));
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    map.emplace(it.key(), it->template get<std::string>());
  }
  return map;
}

template <>
struct Decoder<std::unordered_map<std::string, std::string>> {
  static auto read(const json& value) {
    return read_text_map<std::unordered_map<std::string, std::string>>(value);
  }
};

template <>
struct Decoder<std::map<std::string, std::string>> {
  static auto read(const json& value) {
    return read_text_map<std::map<std::string, std::string>>(value);
  }
};

// ---- records ----

template <class Record>
struct FieldReader {
  std::string_view name;
  std::optional<std::string> (*read)(Record&, const json&);
};

template <auto Member>
struct member_of;
template <class Record, class Type, Type Record::*Pointer>
struct member_of<Pointer> {
  using record = Record;
  using type = Type;
};

// A field of a record, read by its type's decoder into `Member`.
template <auto Member>
constexpr FieldReader<typename member_of<Member>::record> field(std::string_view name) {
  using Record = typename member_of<Member>::record;
  using Type = typename member_of<Member>::type;
  return {name, [](Record& record, const json& value) -> std::optional<std::string> {
            auto decoded = Decoder<Type>::read(value);
            if (!decoded) return std::move(decoded).error();
            record.*Member = std::move(decoded).value();
            return std::nullopt;
          }};
}

// `name` is the record's type name as errors show it ("struct VpnSettings").
template <class Record, std::size_t N>
Result<Record> read_record(const json& value, std::string_view name,
                           const std::array<FieldReader<Record>, N>& fields) {
  Record record{};
  if (value.is_object()) {
    std::array<bool, N> given{};
    // Entries come sorted by key, so among several bad values the first key reports.
    for (const auto& [key, item] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        if (auto error = fields[i].read(record, item)) return fail(std::move(*error));
        given[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!given[i]) return fail(missing_field(fields[i].name));
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        return fail(invalid_length(value.size(), std::string(name) + " with " + std::to_string(N) +
                                                     (N == 1 ? " element" : " elements")));
      }
      if (auto error = fields[i].read(record, value[i])) return fail(std::move(*error));
    }
    if (value.size() > N) return fail(invalid_length(value.size(), "fewer elements in array"));
    return record;
  }
  return fail(invalid_type(value, name));
}

}  // namespace tenvar::decode
