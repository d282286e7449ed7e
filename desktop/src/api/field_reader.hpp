#pragma once
// One table-driven reader for every API record: a record lists its fields (key, member, whether
// it may be missing) and read_record applies the common reading rules to a JSON value, giving the
// record or one line of text in one of five forms: invalid type, invalid value, invalid length,
// missing field, duplicate field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tirnel::api {

using Json = nlohmann::json;

// How an offending value is named in an error: "null", "boolean `true`", "integer `-5`",
// "floating point `8080.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_value(const Json& v);
// The shortest text that reads back as the same double; whole numbers keep ".0" (8080.0), very
// large or very small ones take an exponent (1e21, 1e-7).
std::string format_double(double d);
std::string describe_string(std::string_view s);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

inline constexpr std::string_view kFewerElements = "fewer elements in array";

// "struct LoginParams" and "struct LoginParams with 4 elements".
std::string expected_struct(std::string_view name);
std::string expected_struct_length(std::string_view name, std::size_t fields);

// Required: must be there. Optional (std::optional members): a missing key gives none, but the
// array form still needs its element. Defaulted: may be missing in both forms, so only the last
// fields of a record can usefully have it.
enum class Presence { required, optional, defaulted };

template <class R>
struct FieldEntry {
  std::string_view key;
  Presence presence;
  Result<> (*read)(R& record, const Json& value);
};

// A record type R is readable once RecordTraits<R> gives `name` and `fields`.
template <class R>
struct RecordTraits;

template <class T>
struct Reader {  // records
  static Result<T> read(const Json& v);
};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    return fail(invalid_type(describe_value(v), "a string"));
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(invalid_type(describe_value(v), "a boolean"));
  }
};

template <>
struct Reader<std::int32_t> {
  static Result<std::int32_t> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(u);
      return fail(invalid_value(describe_value(v), "i32"));
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i >= INT32_MIN && i <= INT32_MAX) return static_cast<std::int32_t>(i);
      return fail(invalid_value(describe_value(v), "i32"));
    }
    return fail(invalid_type(describe_value(v), "i32"));
  }
};

template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      return fail(invalid_value(describe_value(v), "i64"));
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(invalid_type(describe_value(v), "i64"));
  }
};

template <>
struct Reader<double> {
  static Result<double> read(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return fail(invalid_type(describe_value(v), "f64"));
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto x = Reader<T>::read(v);
    if (!x) return x.error();
    return std::optional<T>(std::move(*x));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(describe_value(v), "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto x = Reader<T>::read(element);
      if (!x) return x.error();
      out.push_back(std::move(*x));
    }
    return out;
  }
};

namespace detail {

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
  using Record = R;
  using Type = T;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto Member>
Result<> read_member(typename MemberOf<Member>::Record& record, const Json& value) {
  auto x = Reader<typename MemberOf<Member>::Type>::read(value);
  if (!x) return x.error();
  record.*Member = std::move(*x);
  return {};
}

}  // namespace detail

template <auto Member>
constexpr FieldEntry<typename detail::MemberOf<Member>::Record> field(std::string_view key) {
  using T = typename detail::MemberOf<Member>::Type;
  return {key, detail::kIsOptional<T> ? Presence::optional : Presence::required, &detail::read_member<Member>};
}

// A field that keeps the record's default member value when it is missing.
template <auto Member>
constexpr FieldEntry<typename detail::MemberOf<Member>::Record> field_with_default(std::string_view key) {
  return {key, Presence::defaulted, &detail::read_member<Member>};
}

template <class R>
Result<R> read_record(const Json& v) {
  using Traits = RecordTraits<R>;
  const auto& fields = Traits::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Traits::fields)>>;
  R record{};
  if (v.is_object()) {
    std::array<bool, n> seen{};
    // nlohmann keeps object members sorted by key, so this visits them in ascending byte order.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return fail(duplicate_field(key));
        seen[i] = true;
        if (auto r = fields[i].read(record, it.value()); !r) return r.error();
        break;
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && fields[i].presence == Presence::required) return fail(missing_field(fields[i].key));
    return record;
  }
  if (v.is_array()) {
    const std::size_t len = v.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= len) {
        if (fields[i].presence == Presence::defaulted) continue;
        return fail(invalid_length(len, expected_struct_length(Traits::name, n)));
      }
      if (auto r = fields[i].read(record, v[i]); !r) return r.error();
    }
    if (len > n) return fail(invalid_length(len, kFewerElements));
    return record;
  }
  return fail(invalid_type(describe_value(v), expected_struct(Traits::name)));
}

template <class T>
Result<T> Reader<T>::read(const Json& v) {
  return read_record<T>(v);
}

}  // namespace tirnel::api
