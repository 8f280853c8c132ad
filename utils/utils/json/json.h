#pragma once
// JSON records: one way for every message record of the system to be written
// and read.
//
// A record lists its fields once, in a static `Describe` function template
// (the TARNI_JSON macro writes its head). Each field gets its JSON key and,
// optionally, a flag:
//
//   #include "utils/utils/json/json.h"
//   namespace json = tarni::utils::json;
//
//   struct UserInfo {
//     std::string id, name, pic_url;
//     TARNI_JSON(s, f) {
//       f("id", s.id);
//       f("name", s.name);
//       f("pic_url", s.pic_url);
//     }
//   };
//
//   struct FileProfile {                       // embedded below: no key of its own
//     std::string name;
//     uint64_t size = 0;
//     TARNI_JSON(s, f) { f("name", s.name); f("size", s.size); }
//   };
//
//   struct FileInfo {
//     std::string id;
//     FileProfile profile;
//     std::vector<std::string> segments;
//     std::optional<int64_t> expire_at;
//     std::vector<UserInfo> receivers;
//     json::Value extra;                       // any JSON value, kept as read
//     TARNI_JSON(s, f) {
//       f("Id", s.id);
//       f.Embed(s.profile);                            // "name", "size" at this level
//       f("segments", s.segments, json::kOmitEmpty);   // left out when empty
//       f("expire_at", s.expire_at, json::kOmitEmpty); // left out when absent
//       f("receivers", s.receivers, json::kNullEmpty); // always written, null when empty
//       f("extra", s.extra, json::kOmitEmpty);
//     }
//   };
//
//   std::string text = json::Encode(info);     // {"Id":"f1","name":"a","size":3,"receivers":null,...}
//   FileInfo back;
//   if (auto err = json::Decode(text, back); !err.ok()) { ... err.error().message ... }
//
// Writing: keys in the order `Describe` lists them. A field without a flag is
// always written (an empty list as [], an absent optional as null). kOmitEmpty
// leaves the key out when the value is empty: 0, false, "", an empty list or
// map, an absent optional, a null Value (a nested record is never empty).
// kNullEmpty writes null for an empty list or map. Strings are written as
// UTF-8; invalid bytes become U+FFFD. A non-finite double is written as null.
//
// Reading: a key matches the field whose key is equal, else the first whose
// key is equal without regard to ASCII case; unknown keys are ignored; a
// missing key or a JSON null leaves the field as it was (the zero value of a
// fresh record). Integers are read exactly into 64-bit fields; a value of the
// wrong JSON type, a fraction or a number out of the field's range is an
// error naming the field path ("file.size: cannot read a string as uint64").
//
// Supported field types: bool, every integer type, float, double,
// std::string, std::vector<T>, std::map<std::string, T>, std::optional<T>,
// Value (nlohmann::json) and any record with a TARNI_JSON function.
// Another type can be taught by specialising json::Codec<T> (see below).
//
// Nothing here throws to the caller: Decode reports errors as values.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/utils/status/status.h"

namespace tarni::utils::json {

using Value = nlohmann::json;

enum Flags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1,  // leave the key out when the value is empty
  kNullEmpty = 2,  // write null for an empty list or map
};

// Decoding reports in the common status form: ok(), or an error of kind
// kInvalidArgument whose message names the first field that failed.

// Customisation point: specialise for a type the layer does not know.
//   template <> struct Codec<MyTime> {
//     static void Write(std::string& out, const MyTime& v);       // append JSON text
//     static std::string Read(const Value& j, MyTime& v);         // "" or error text
//     static bool Empty(const MyTime& v);                         // for kOmitEmpty
//   };
template <class T, class Enable = void>
struct Codec;

namespace detail {

// Appends `s` as a JSON string literal, replacing invalid UTF-8 by U+FFFD.
void WriteString(std::string& out, std::string_view s);
void WriteDouble(std::string& out, double d);
// Dumps a Value compactly (invalid UTF-8 replaced).
void WriteValue(std::string& out, const Value& v);
const char* TypeName(const Value& v);
// Finds `key` in object `obj`: exact match first, then ASCII-case-insensitive.
const Value* FindKey(const Value& obj, std::string_view key);
std::string Mismatch(const Value& j, const char* want);

template <class T, class = void>
struct HasDescribe : std::false_type {};

struct ProbeVisitor {
  template <class F>
  void operator()(const char*, F&, unsigned = 0) {}
  template <class R>
  void Embed(R&) {}
};

template <class T>
struct HasDescribe<T, std::void_t<decltype(T::Describe(std::declval<T&>(), std::declval<ProbeVisitor&>()))>>
    : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Writes the fields of a record into an object being built.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  template <class F>
  void operator()(const char* key, const F& v, unsigned flags = kAlways);
  template <class R>
  void Embed(const R& r) {
    std::remove_cv_t<R>::Describe(r, *this);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Reads the fields of a record from an object.
class ObjectReader {
 public:
  ObjectReader(const Value& obj, std::string& err, std::string_view path) : obj_(obj), err_(err), path_(path) {}
  template <class F>
  void operator()(const char* key, F& v, unsigned flags = kAlways);
  template <class R>
  void Embed(R& r) {
    R::Describe(r, *this);
  }

 private:
  const Value& obj_;
  std::string& err_;
  std::string_view path_;
};

template <class T>
std::string ReadAt(const Value& j, T& v, std::string_view path);

}  // namespace detail

// Integers: exact, range-checked on read.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
  static std::string Read(const Value& j, T& v) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return "number " + j.dump() + " out of range";
      v = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      auto i = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return "number " + j.dump() + " out of range";
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return "number " + j.dump() + " out of range";
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return "number " + j.dump() + " out of range";
      }
      v = static_cast<T>(i);
      return {};
    }
    if (j.is_number_float()) {
      // The parser keeps a whole number beyond 64 bits as a double: report
      // it as out of range rather than as a fraction.
      double d = j.get<double>();
      if (std::isfinite(d) && std::floor(d) == d &&
          (d < static_cast<double>(std::numeric_limits<T>::min()) ||
           d >= std::ldexp(1.0, std::numeric_limits<T>::digits)))  // max + 1, exact as a double
        return "number " + j.dump() + " out of range";
      return "number " + j.dump() + " is not an integer";
    }
    return detail::Mismatch(j, "integer");
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<bool> {
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static std::string Read(const Value& j, bool& v) {
    if (!j.is_boolean()) return detail::Mismatch(j, "bool");
    v = j.get<bool>();
    return {};
  }
  static bool Empty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(std::string& out, T v) { detail::WriteDouble(out, static_cast<double>(v)); }
  static std::string Read(const Value& j, T& v) {
    if (!j.is_number()) return detail::Mismatch(j, "number");
    v = static_cast<T>(j.get<double>());
    return {};
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { detail::WriteString(out, v); }
  static std::string Read(const Value& j, std::string& v) {
    if (!j.is_string()) return detail::Mismatch(j, "string");
    v = j.get_ref<const std::string&>();
    return {};
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Value> {
  static void Write(std::string& out, const Value& v) { detail::WriteValue(out, v); }
  static std::string Read(const Value& j, Value& v) {
    v = j;
    return {};
  }
  static bool Empty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::Write(out, *v);
    else
      out += "null";
  }
  static std::string Read(const Value& j, std::optional<T>& v) {
    T tmp{};
    auto e = Codec<T>::Read(j, tmp);
    if (e.empty()) v = std::move(tmp);
    return e;
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void Write(std::string& out, const std::vector<T, A>& v) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Codec<T>::Write(out, e);
    }
    out += ']';
  }
  static std::string Read(const Value& j, std::vector<T, A>& v) {
    if (!j.is_array()) return detail::Mismatch(j, "list");
    std::vector<T, A> tmp;
    tmp.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      tmp.emplace_back();
      if (j[i].is_null()) continue;
      auto e = detail::ReadAt(j[i], tmp.back(), "[" + std::to_string(i) + "]");
      if (!e.empty()) return e;
    }
    v = std::move(tmp);
    return {};
  }
  static bool Empty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using M = std::map<std::string, T, C, A>;
  static void Write(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) out += ',';
      first = false;
      detail::WriteString(out, k);
      out += ':';
      Codec<T>::Write(out, e);
    }
    out += '}';
  }
  static std::string Read(const Value& j, M& m) {
    if (!j.is_object()) return detail::Mismatch(j, "object");
    M tmp;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T& e = tmp[it.key()];
      if (it.value().is_null()) continue;
      auto err = detail::ReadAt(it.value(), e, "." + it.key());
      if (!err.empty()) return err;
    }
    m = std::move(tmp);
    return {};
  }
  static bool Empty(const M& m) { return m.empty(); }
};

// Records with a Describe function.
template <class T>
struct Codec<T, std::enable_if_t<detail::HasDescribe<T>::value>> {
  static void Write(std::string& out, const T& r) {
    out += '{';
    detail::ObjectWriter w(out);
    T::Describe(r, w);
    out += '}';
  }
  static std::string Read(const Value& j, T& r) {
    if (!j.is_object()) return detail::Mismatch(j, "object");
    std::string err;
    detail::ObjectReader rd(j, err, "");
    T::Describe(r, rd);
    return err;
  }
  static bool Empty(const T&) { return false; }
};

namespace detail {

template <class F>
void ObjectWriter::operator()(const char* key, const F& v, unsigned flags) {
  using C = Codec<std::remove_cv_t<F>>;
  if ((flags & kOmitEmpty) && C::Empty(v)) return;
  if (!first_) out_ += ',';
  first_ = false;
  WriteString(out_, key);
  out_ += ':';
  if constexpr (IsVector<F>::value || IsMap<F>::value) {
    if ((flags & kNullEmpty) && v.empty()) {
      out_ += "null";
      return;
    }
  }
  C::Write(out_, v);
}

template <class T>
std::string ReadAt(const Value& j, T& v, std::string_view path) {
  std::string e = Codec<T>::Read(j, v);
  if (e.empty()) return e;
  // Nested errors already start with their own path ("a.b: ..."); prefix ours.
  if (!e.empty() && (e[0] == '.' || e[0] == '[')) return std::string(path) + e;
  return std::string(path) + ": " + e;
}

template <class F>
void ObjectReader::operator()(const char* key, F& v, unsigned) {
  if (!err_.empty()) return;
  const Value* j = FindKey(obj_, key);
  if (j == nullptr || j->is_null()) return;
  std::string e = Codec<F>::Read(*j, v);
  if (e.empty()) return;
  std::string p = std::string(path_) + "." + key;
  if (e[0] == '.' || e[0] == '[')
    err_ = p + e;
  else
    err_ = p + ": " + e;
}

}  // namespace detail

// Head of a record's field list: TARNI_JSON(s, f) { f("key", s.member); ... }
#define TARNI_JSON(self, visitor) \
  template <class TarniSelf_, class TarniV_> \
  static void Describe(TarniSelf_& self, TarniV_& visitor)

// JSON text of a value (compact).
template <class T>
std::string Encode(const T& v) {
  std::string out;
  Codec<T>::Write(out, v);
  return out;
}

// A value as a parsed JSON tree.
template <class T>
Value ToValue(const T& v) {
  return Value::parse(Encode(v), nullptr, false);
}

// Reads `v` from a parsed tree. A top-level null leaves `v` as it was.
template <class T>
Status FromValue(const Value& j, T& v) {
  if (j.is_null()) return {};
  std::string e = Codec<T>::Read(j, v);
  if (e.empty()) return {};
  if (e[0] == '.') e.erase(0, 1);
  return utils::Error::Invalid(std::move(e));
}

// Parses `text` (exactly one JSON value, blanks around it allowed) into `v`.
Status Parse(std::string_view text, Value& out);

template <class T>
Status Decode(std::string_view text, T& v) {
  Value j;
  if (auto e = Parse(text, j); !e.ok()) return e;
  return FromValue(j, v);
}

}  // namespace tarni::utils::json
