#include "salesforce/record_page.hpp"

#include <gtest/gtest.h>

namespace pw::salesforce {
namespace {

constexpr std::string_view kID = "0015g00000MbVqAAAV";

TEST(record_page, only_a_my_domain_instance_gives_its_lightning_page) {
  struct Case {
    std::string_view instance;
    std::string_view id;
    std::string_view page;  // empty: no button
  } cases[] = {
      // Forms whose Lightning domain cannot be told, and ids Salesforce does not give.
      {"", kID, ""},
      {"https://na123.salesforce.com", kID, ""},
      {"http://acme.my.salesforce.com", kID, ""},
      {"https://acme.my.salesforce.com:8443", kID, ""},
      {"https://acme.my.salesforce.com.evil.example", kID, ""},
      {"https://.my.salesforce.com", kID, ""},
      {"https://acme.sandbox.my.salesforce.com", kID, ""},  // a sandbox's name has its "--"
      {"https://acme--uat.my.salesforce.com", kID, ""},
      {"https://evil.example/x.my.salesforce.com", kID, ""},
      {"http://127.0.0.1:8443", kID, ""},
      {"https://acme.my.salesforce.com", "001/../../x", ""},
      {"https://acme.my.salesforce.com", "0015g00000MbVqA1", ""},
      {"https://acme.my.salesforce.com", kID,
       "https://acme.lightning.force.com/lightning/r/Account/0015g00000MbVqAAAV/view"},
      {"https://Acme-Corp.My.Salesforce.com/", "0015g00000MbVqA",
       "https://acme-corp.lightning.force.com/lightning/r/Account/0015g00000MbVqA/view"},
      {"https://acme--uat.sandbox.my.salesforce.com", kID,
       "https://acme--uat.sandbox.lightning.force.com/lightning/r/Account/0015g00000MbVqAAAV/view"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LightningRecordURL(c.instance, c.id), c.page) << c.instance << " " << c.id;
  }
}

}  // namespace
}  // namespace pw::salesforce
