// How templates see an Account: its three texts by name; and the record of template
// "teams-message", which also knows the schedule the account held before the choice.
#pragma once

#include <string>
#include <tuple>

#include "salesforce/account.hpp"
#include "template/template.hpp"

namespace pw::page {

// The account as the customer's choice leaves it, and the schedule it held before ("" when
// none was recorded).
struct NoticeRecord {
  std::string ID;
  std::string Name;
  std::string PatchUpdatePreference;
  std::string PreviousPatchUpdatePreference;
};

}  // namespace pw::page

template <>
struct pw::tmpl::Fields<pw::salesforce::Account> {
  using A = pw::salesforce::Account;
  static constexpr auto list = std::make_tuple(pw::tmpl::MakeField("ID", &A::ID), pw::tmpl::MakeField("Name", &A::Name),
                                               pw::tmpl::MakeField("PatchUpdatePreference", &A::PatchUpdatePreference));
};

template <>
struct pw::tmpl::Fields<pw::page::NoticeRecord> {
  using N = pw::page::NoticeRecord;
  static constexpr auto list =
      std::make_tuple(pw::tmpl::MakeField("ID", &N::ID), pw::tmpl::MakeField("Name", &N::Name),
                      pw::tmpl::MakeField("PatchUpdatePreference", &N::PatchUpdatePreference),
                      pw::tmpl::MakeField("PreviousPatchUpdatePreference", &N::PreviousPatchUpdatePreference));
};
