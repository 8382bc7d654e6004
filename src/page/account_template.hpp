// How templates see an Account: its three texts by name.
#pragma once

#include <tuple>

#include "salesforce/account.hpp"
#include "template/template.hpp"

template <>
struct pw::tmpl::Fields<pw::salesforce::Account> {
  using A = pw::salesforce::Account;
  static constexpr auto list = std::make_tuple(pw::tmpl::MakeField("ID", &A::ID), pw::tmpl::MakeField("Name", &A::Name),
                                               pw::tmpl::MakeField("PatchUpdatePreference", &A::PatchUpdatePreference));
};
