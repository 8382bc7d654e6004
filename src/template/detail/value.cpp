#include "template/detail/value.hpp"

namespace pw::tmpl {

Value::Value(std::string&& s) : kind_(Kind::String) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  p_.s = {owned->data(), owned->size()};
  owner_ = std::move(owned);
}

Value Value::List(std::vector<Value> items) {
  auto owned = std::make_shared<const std::vector<Value>>(std::move(items));
  Value v;
  v.kind_ = Kind::List;
  v.p_.l = {owned.get(), &detail::ListTypeOf<Value>::type};
  v.owner_ = std::move(owned);
  return v;
}

bool Value::FindField(std::string_view name, Value& out) const {
  if (kind_ != Kind::Record) return false;
  const detail::RecordType& type = *p_.r.type;
  for (std::size_t i = 0; i < type.fieldCount; ++i) {
    std::string_view candidate = type.fieldNames[i];
    // Most names differ in length or first letter: settle those without a memcmp call.
    if (candidate.size() != name.size() || (!name.empty() && candidate[0] != name[0])) continue;
    if (candidate == name) {
      out = type.getters[i](p_.r.obj);
      return true;
    }
  }
  return false;
}

std::string_view Value::TypeName() const noexcept {
  switch (kind_) {
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Record: return p_.r.type->name;
    case Kind::List: return p_.l.type->name;
  }
  return "<nil>";
}

bool Value::Truthy() const noexcept {
  switch (kind_) {
    case Kind::Nil: return false;
    case Kind::Bool: return p_.b;
    case Kind::Int: return p_.i != 0;
    case Kind::Uint: return p_.u != 0;
    case Kind::Float: return p_.f != 0.0;
    case Kind::String: return p_.s.size != 0;
    case Kind::Record: return true;
    case Kind::List: return Size() != 0;
  }
  return false;
}

}  // namespace pw::tmpl
