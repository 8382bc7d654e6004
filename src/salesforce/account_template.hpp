// How templates see an Account: its three texts by name.
#pragma once

#include <tuple>

#include "salesforce/account.hpp"
#include "template/template.hpp"

template <>
struct pw::tmpl::Fields<pw::salesforce::Account> {
  using A = pw::salesforce::Account;
  static constexpr auto list =
      std::make_tuple(pw::tmpl::Field<A, std::string>{"ID", &A::ID}, pw::tmpl::Field<A, std::string>{"Name", &A::Name},
                      pw::tmpl::Field<A, std::string>{"PatchUpdatePreference", &A::PatchUpdatePreference});
};
