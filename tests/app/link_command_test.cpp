#include "app/link_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "page/link_signature.hpp"

namespace pw::app {
namespace {

const std::string kSecret(40, 's');
constexpr const char* kGood = "0015g00000MbVqAAAV";

// LINK_SECRET and PUBLIC_URL set for the command, and taken out again after each test.
class LinkCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LINK_SECRET", kSecret.c_str(), 1);
    ::setenv("PUBLIC_URL", "https://patch.example.com", 1);
  }
  void TearDown() override {
    ::unsetenv("LINK_SECRET");
    ::unsetenv("PUBLIC_URL");
  }

  struct Run {
    int status;
    std::string out;
    std::string errors;
  };
  static Run run(const std::vector<std::string>& ids, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream errors;
    int status = RunLink(ids, in, out, errors);
    return {status, out.str(), errors.str()};
  }
  static std::string link(const std::string& id) {
    return id + "\thttps://patch.example.com/" + id + "?k=" + page::LinkSigner::FromSetting(kSecret)->Sign(id) + "\n";
  }
};

TEST_F(LinkCommand, refuses_ids_with_a_control_character_or_a_blank_naming_the_argument_or_line) {
  struct Case {
    std::vector<std::string> ids;
    std::string input;   // read when there are no ids
    std::string errors;  // what the command says, the id escaped
  } cases[] = {
      {{"0015g00000MbVq\tAV"}, "", "argument 1: '0015g00000MbVq\\tAV' holds a control character or a blank"},
      {{kGood, "0015g00000 MbVqAAAV"}, "", "argument 2: '0015g00000 MbVqAAAV' holds a control character or a blank"},
      {{" 0015g00000MbVqAAAV"}, "", "argument 1: ' 0015g00000MbVqAAAV' holds a control character or a blank"},
      {{"0015g00000MbVqA\nAV"}, "", "argument 1: '0015g00000MbVqA\\nAV' holds a control character or a blank"},
      {{"0015g00000\x1b[31mAV"}, "", "argument 1: '0015g00000\\x1b[31mAV' holds a control character or a blank"},
      {{"0015g00000MbVqA\x7f"}, "", "argument 1: '0015g00000MbVqA\\x7f' holds a control character or a blank"},
      // C1 controls, the no-break space and the other Unicode spaces, as UTF-8.
      {{"0015g00000Mb\xC2\x85VqAA"}, "", "argument 1: '0015g00000Mb\\u0085VqAA' holds a control character or a blank"},
      {{"0015g00000Mb\xC2\xA0VqAA"}, "", "argument 1: '0015g00000Mb\xC2\xA0VqAA' holds a control character or a blank"},
      {{"0015g00000Mb\xE2\x80\x83VqAA"},
       "",
       "argument 1: '0015g00000Mb\xE2\x80\x83VqAA' holds a control character or a blank"},
      {{"too-short"}, "", "argument 1: 'too-short' is no account id (15 to 18 characters)"},
      // Standard input: lines count from 1, blank ones included; the blanks around an id and a
      // final carriage return are no part of it, those inside are.
      {{},
       std::string(kGood) + "\n\n0015g00000 MbVqAAAV\n",
       "line 3: '0015g00000 MbVqAAAV' holds a control character or a blank"},
      {{}, "0015g00000\rMbVqAAAV\r\n", "line 1: '0015g00000\\rMbVqAAAV' holds a control character or a blank"},
      {{},
       std::string("0015g00000\0MbVqAAAV\n", 20),
       "line 1: '0015g00000\\x00MbVqAAAV' holds a control character or a blank"},
      {{}, "  0015g00000MbVqAAAV \t\r\n0015g\n", "line 2: '0015g' is no account id (15 to 18 characters)"},
  };
  for (const Case& c : cases) {
    Run done = run(c.ids, c.input);
    EXPECT_EQ(done.status, 1) << c.errors;
    EXPECT_EQ(done.errors, "patchwindow link: " + c.errors + "\n");
    // The other ids still get their links.
    bool goodToo = (!c.ids.empty() && c.ids.front() == kGood) || c.input.find(kGood) != std::string::npos;
    EXPECT_EQ(done.out, goodToo ? link(kGood) : "") << c.errors;
  }
}

TEST_F(LinkCommand, prints_the_signed_link_of_each_good_id_and_exits_0) {
  Run done = run({kGood, "001000000000001"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.errors, "");
  EXPECT_EQ(done.out, link(kGood) + link("001000000000001"));
  done = run({}, "\t" + std::string(kGood) + "  \r\n\n");
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, link(kGood));
}

}  // namespace
}  // namespace pw::app
