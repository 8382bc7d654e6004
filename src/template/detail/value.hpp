// The data a template sees: Value, a cheap view of our own records, lists, strings
// and numbers, and the Fields<T> hook through which a record shows its members.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pw::tmpl {

// Specialise with `static constexpr auto list = std::make_tuple(MakeField("ID", &T::ID), ...);`
// before the first Value of a T is made: until then T does not count as a record.
template <class T>
struct Fields;  // no primary definition

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> MakeField(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T>
concept Record = requires {
  std::tuple_size<std::remove_cvref_t<decltype(Fields<T>::list)>>::value;
};

class Value;

namespace detail {

// The names templates and error messages use for our C++ types, in the language's own words
// ("string", "[]string") so that messages read the same whatever the C++ spelling.
template <class T>
constexpr std::string_view PrettyTypeName() {
  std::string_view f = __PRETTY_FUNCTION__;
  std::size_t start = f.find("T = ");
  if (start == std::string_view::npos) return "record";
  start += 4;
  std::size_t end = f.find_first_of(";]", start);
  return f.substr(start, end - start);
}

template <std::size_t N>
struct FixedName {
  std::array<char, N> chars{};
  constexpr std::string_view View() const { return {chars.data(), N}; }
};

template <class T>
struct NameOf {
  static constexpr std::string_view value = "value";
};
template <>
struct NameOf<bool> {
  static constexpr std::string_view value = "bool";
};
template <std::signed_integral I>
struct NameOf<I> {
  static constexpr std::string_view value = "int";
};
template <std::unsigned_integral I>  // bool has its own name above
struct NameOf<I> {
  static constexpr std::string_view value = "uint";
};
template <std::floating_point F>
struct NameOf<F> {
  static constexpr std::string_view value = "float64";
};
template <>
struct NameOf<std::string> {
  static constexpr std::string_view value = "string";
};
template <>
struct NameOf<std::string_view> {
  static constexpr std::string_view value = "string";
};
template <>
struct NameOf<Value> {
  static constexpr std::string_view value = "interface {}";
};
template <Record T>
struct NameOf<T> {
  static constexpr std::string_view value = PrettyTypeName<T>();
};
template <class U>
struct NameOf<std::optional<U>> {
  static constexpr std::string_view value = NameOf<U>::value;
};
template <class U>
struct NameOf<std::vector<U>> {
 private:
  static constexpr std::string_view elem = NameOf<U>::value;
  static constexpr FixedName<elem.size() + 2> joined = [] {
    FixedName<elem.size() + 2> n;
    n.chars[0] = '[';
    n.chars[1] = ']';
    for (std::size_t i = 0; i < elem.size(); ++i) n.chars[i + 2] = elem[i];
    return n;
  }();

 public:
  static constexpr std::string_view value = joined.View();
};

template <class I>
concept Integer = std::integral<I> && !std::same_as<I, bool>;

// How the executor reaches into a record without knowing its C++ type.
struct RecordType {
  std::string_view name;
  const std::string_view* fieldNames;
  Value (*const* getters)(const void*);
  std::size_t fieldCount;
};

// How the executor walks a list without knowing its C++ element type.
struct ListType {
  std::string_view name;
  std::size_t (*size)(const void*);
  Value (*at)(const void*, std::size_t);
};

template <Record T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;

template <Record T, std::size_t I>
Value GetField(const void* record);

template <Record T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> FieldNamesOf(std::index_sequence<I...>) {
  return {std::get<I>(Fields<T>::list).name...};
}

template <Record T, std::size_t... I>
constexpr std::array<Value (*)(const void*), sizeof...(I)> GettersOf(std::index_sequence<I...>) {
  return {&GetField<T, I>...};
}

template <Record T>
struct RecordTypeOf {
  static constexpr auto names = FieldNamesOf<T>(std::make_index_sequence<kFieldCount<T>>{});
  static constexpr auto getters = GettersOf<T>(std::make_index_sequence<kFieldCount<T>>{});
  static constexpr RecordType type{NameOf<T>::value, names.data(), getters.data(), kFieldCount<T>};
};

template <class U>
std::size_t ListSize(const void* list) {
  return static_cast<const std::vector<U>*>(list)->size();
}

template <class U>
Value ListAt(const void* list, std::size_t i);

template <class U>
struct ListTypeOf {
  static constexpr ListType type{NameOf<std::vector<U>>::value, &ListSize<U>, &ListAt<U>};
};

}  // namespace detail

// A view of data handed to a template. Records, lists and strings passed in by reference
// are not copied: they must outlive the Value. Values the engine computes own their text.
class Value {
 public:
  enum class Kind : std::uint8_t { Nil, Bool, Int, Uint, Float, String, Record, List };

  Value() noexcept { p_.i = 0; }
  Value(std::nullptr_t) noexcept : Value() {}               // NOLINT: implicit by design
  Value(bool b) noexcept : kind_(Kind::Bool) { p_.b = b; }  // NOLINT
  template <detail::Integer I>
  Value(I n) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      p_.i = n;
    } else {
      kind_ = Kind::Uint;
      p_.u = n;
    }
  }
  Value(double f) noexcept : kind_(Kind::Float) { p_.f = f; }                                // NOLINT
  Value(float f) noexcept : Value(static_cast<double>(f)) {}                                 // NOLINT
  Value(const char* s) noexcept : Value(s ? std::string_view(s) : std::string_view()) {}     // NOLINT
  Value(std::string_view s) noexcept : kind_(Kind::String) { p_.s = {s.data(), s.size()}; }  // NOLINT
  Value(const std::string& s) noexcept : Value(std::string_view(s)) {}                       // NOLINT
  Value(std::string&& s);                                                                    // NOLINT: owns the text
  template <Record T>
  Value(const T& record) noexcept : kind_(Kind::Record) {  // NOLINT
    p_.r = {&record, &detail::RecordTypeOf<T>::type};
  }
  template <Record T>
  Value(const T* record) noexcept {  // NOLINT: a null pointer is nil
    if (record != nullptr) *this = Value(*record);
  }
  // Any other pointer would quietly become a bool.
  template <class P>
  Value(const P*) = delete;
  template <class U>
  Value(const std::vector<U>& list) noexcept : kind_(Kind::List) {  // NOLINT
    p_.l = {&list, &detail::ListTypeOf<U>::type};
  }
  template <class U>
  Value(const std::optional<U>& o) noexcept {  // NOLINT: an empty optional is nil
    if (o) *this = Value(*o);
  }

  // A list that owns its items, for data built on the spot.
  static Value List(std::vector<Value> items);

  Kind GetKind() const noexcept { return kind_; }
  bool IsNil() const noexcept { return kind_ == Kind::Nil; }
  bool Bool() const noexcept { return p_.b; }
  std::int64_t Int() const noexcept { return p_.i; }
  std::uint64_t Uint() const noexcept { return p_.u; }
  double Float() const noexcept { return p_.f; }
  std::string_view String() const noexcept { return {p_.s.data, p_.s.size}; }

  // Lists only.
  std::size_t Size() const { return p_.l.type->size(p_.l.obj); }
  Value At(std::size_t i) const;

  // Records: false when the record has no field of that name (or this is not a record).
  bool FindField(std::string_view name, Value& out) const;
  // Records only: fields in declaration order.
  std::size_t FieldCount() const noexcept { return p_.r.type->fieldCount; }
  Value FieldAt(std::size_t i) const { return p_.r.type->getters[i](p_.r.obj); }

  // "string", "int", "[]string", "pw::Account", "<nil>"... as error messages show them.
  std::string_view TypeName() const noexcept;

  // The language's notion of truth: false, 0, nil, "" and empty lists are false.
  bool Truthy() const noexcept;

 private:
  struct Text {
    const char* data;
    std::size_t size;
  };
  struct RecordRef {
    const void* obj;
    const detail::RecordType* type;
  };
  struct ListRef {
    const void* obj;
    const detail::ListType* type;
  };
  Kind kind_ = Kind::Nil;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    Text s;
    RecordRef r;
    ListRef l;
  } p_;
  std::shared_ptr<const void> owner_;  // set only for values that own their text or items
};

namespace detail {

template <Record T, std::size_t I>
Value GetField(const void* record) {
  return Value(static_cast<const T*>(record)->*(std::get<I>(Fields<T>::list).member));
}

template <class U>
Value ListAt(const void* list, std::size_t i) {
  const auto& v = *static_cast<const std::vector<U>*>(list);
  if constexpr (std::is_same_v<U, bool>) {
    return Value(static_cast<bool>(v[i]));
  } else {
    return Value(v[i]);
  }
}

}  // namespace detail

inline Value Value::At(std::size_t i) const { return p_.l.type->at(p_.l.obj, i); }

}  // namespace pw::tmpl
