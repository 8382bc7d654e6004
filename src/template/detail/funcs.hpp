// The functions templates may call: eq ne lt le gt ge and or not len index print printf
// println html urlquery. `and` and `or` stop early, so the executor runs those itself.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "support/result.hpp"
#include "template/detail/ast.hpp"
#include "template/detail/value.hpp"

namespace pw::tmpl::detail {

std::optional<Func> FindFunction(std::string_view name);
std::string_view FunctionName(Func f);

// Runs every function but `and` and `or`. The error text is complete, e.g.
// "error calling index: index out of range: 5" or "wrong number of args for len: want 1 got 2".
Result<Value> CallFunction(Func f, std::span<const Value> args);

}  // namespace pw::tmpl::detail
