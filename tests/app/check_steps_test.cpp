#include "app/check_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pw::app {
namespace {

using ::testing::HasSubstr;

TEST(check_steps, instanced_salesforce_urls_are_told_from_my_domain_urls) {
  struct Case {
    const char* url;
    bool instanced;
  } cases[] = {
      {"https://na12.salesforce.com", true},
      {"https://NA12.Salesforce.com/", true},  // hosts compare in lower case
      {"https://na123.salesforce.com/services/Soap/u/64.0", true},
      {"https://eu25.salesforce.com", true},
      {"https://cs42.salesforce.com", true},  // an instanced sandbox
      {"https://usa3.salesforce.com", true},
      {"https://na12-s.salesforce.com", true},
      {"https://login.salesforce.com", false},
      {"https://test.salesforce.com", false},
      {"https://acme.my.salesforce.com", false},
      {"https://acme--uat.sandbox.my.salesforce.com", false},
      {"https://na.salesforce.com", false},            // no instance number
      {"https://12.salesforce.com", false},            // no instance letters
      {"https://na12.salesforce.com.example", false},  // another domain
      {"https://na12.example.com", false},
      {"https://acme.na12.salesforce.com", false},  // a name under the instance, not one
      {"http://127.0.0.1:8443", false},             // the stand-in
      {"not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInstancedURL(c.url), c.instanced) << c.url;
    EXPECT_EQ(InstancedURLWarning("SALESFORCE_URL", c.url).has_value(), c.instanced) << c.url;
  }
}

TEST(check_steps, the_instanced_url_warning_names_the_setting_the_release_update_and_my_domain) {
  std::optional<std::string> warning = InstancedURLWarning("SALESFORCE_URL", "https://na12.salesforce.com");
  ASSERT_TRUE(warning);
  EXPECT_THAT(*warning, HasSubstr("SALESFORCE_URL https://na12.salesforce.com is an instanced URL"));
  EXPECT_THAT(*warning, HasSubstr("\"Update Instanced URLs in API Traffic\""));
  EXPECT_THAT(*warning, HasSubstr("https://MYDOMAIN.my.salesforce.com"));
}

}  // namespace
}  // namespace pw::app
