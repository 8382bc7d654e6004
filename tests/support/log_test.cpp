#include "support/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_transport.hpp"

namespace pw {
namespace {

TEST(log, prefix_is_local_date_and_time_with_a_blank) {
  EXPECT_TRUE(std::regex_match(log::Prefix(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

TEST(log, log_call_joins_parts_with_single_blanks_and_ends_the_line) {
  fakes::LogCapture capture;
  log::Println("[INFO]", std::string("Halmerine | Patchs"), "started and listen on port", "3000", "...");
  log::Println("[salesforce]", "Failed resp.body: ", "body\n");
  log::Println("[salesforce]", "request failed,", 404);
  log::Println("");
  EXPECT_EQ(capture.text(),
            "[INFO] Halmerine | Patchs started and listen on port 3000 ...\n"
            "[salesforce] Failed resp.body:  body\n\n"
            "[salesforce] request failed, 404\n"
            "\n");
}

TEST(log, formatted_call_adds_a_line_feed_only_when_missing) {
  fakes::LogCapture capture;
  log::Printf("code %v for '%v'\n", 400, "https://host");
  log::Printf("%d%% done", 50);
  EXPECT_EQ(capture.text(), "code 400 for 'https://host'\n50% done\n");
}

// A capture inside another takes the lines while it lives, then the outer one takes them again.
TEST(log, a_nested_capture_gives_the_log_back_to_the_one_it_replaced) {
  fakes::LogCapture outer;
  log::Println("before");
  {
    fakes::LogCapture inner;
    log::Println("inside");
    EXPECT_EQ(inner.text(), "inside\n");
  }
  log::Println("after");
  EXPECT_EQ(outer.text(), "before\nafter\n");
}

TEST(log, fatal_writes_its_line_and_exits_with_status_1) {
  EXPECT_EXIT(log::Fatal("Erreur", "x"), ::testing::ExitedWithCode(1), "[0-9]{2}:[0-9]{2}:[0-9]{2} Erreur x\n");
}

// Each call has its priority and the same text: a capture sees both.
TEST(log, each_call_gives_its_priority_and_leaves_the_text_as_it_is) {
  fakes::LogCapture capture;
  log::Println("[ERROR] in the text only");
  log::Warn("[WARN]", "w");
  log::Error("[salesforce]", "request failed,", 503);
  log::Errorf("code %v for '%v'\n", 400, "https://host");
  log::Output(log::Priority::Warning, "No .env file to load");
  EXPECT_EQ(capture.text(),
            "[ERROR] in the text only\n[WARN] w\n[salesforce] request failed, 503\ncode 400 for 'https://host'\n"
            "No .env file to load\n");
  EXPECT_EQ(capture.priorityOf("[ERROR] in the text only"), log::Priority::Info);
  EXPECT_EQ(capture.priorityOf("[WARN] w"), log::Priority::Warning);
  EXPECT_EQ(capture.priorityOf("[salesforce]"), log::Priority::Error);
  EXPECT_EQ(capture.priorityOf("code 400"), log::Priority::Error);
  EXPECT_EQ(capture.priorityOf("No .env"), log::Priority::Warning);
  EXPECT_EQ(capture.priorityOf("absent"), std::nullopt);
}

// Away from the journal an unstamped text is written exactly as given, a log line with its time.
TEST(log, an_unstamped_text_has_no_time_and_a_log_line_has_one) {
  EXPECT_EXIT(
      {
        ::unsetenv("JOURNAL_STREAM");
        log::Unstamped(log::Priority::Critical, "template: base.html:3: unexpected EOF\n");
        log::Error("[ERROR]", "e");
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(2), "^template: base.html:3: unexpected EOF\n[0-9/]{10} [0-9:]{8} \\[ERROR\\] e\n$");
}

// The decision is the process's own, made at its first line: the child of a threadsafe death
// test is a new process, whose standard error JOURNAL_STREAM is made to name. The priority is the
// call's, whatever the text starts with.
TEST(log, on_the_journal_lines_carry_the_priority_of_their_call_and_a_fatal_one_is_critical) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct stat held {};
        ::fstat(STDERR_FILENO, &held);
        ::setenv("JOURNAL_STREAM", (std::to_string(held.st_dev) + ":" + std::to_string(held.st_ino)).c_str(), 1);
        log::Warn("[WARN]", "w");
        log::Println("[ERROR] text");
        log::Error("[salesforce] request failed,", 503);
        log::Errorf("Erreur pour '%v' : %v\n", "x", 404);
        log::Unstamped(log::Priority::Critical, "template: a\nb\n");
        log::Fatal("Erreur", "x");
      },
      ::testing::ExitedWithCode(1),
      "^<4>\\[WARN\\] w\n<6>\\[ERROR\\] text\n<3>\\[salesforce\\] request failed, 503\n<3>Erreur pour 'x' : 404\n"
      "<2>template: a\n<2>b\n<2>Erreur x\n$");
}

// A line that reads "[ERROR]" or "[WARN]" is written by the call of its priority: written with
// Println it would reach the journal as information and `journalctl -p warning` would miss it.
TEST(log, no_line_of_the_service_that_reads_as_a_failure_is_written_as_information) {
  const std::filesystem::path sources = std::filesystem::path(PW_TEST_DATA) / ".." / ".." / "src";
  const std::regex informational(R"re(log::(Println|Printf|Output)\(\s*"\[(ERROR|WARN)\])re");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch found;
    EXPECT_FALSE(std::regex_search(text, found, informational)) << entry.path() << ": " << found.str();
  }
  EXPECT_GT(files, 50U) << "the sources are not where the test looks: " << sources;
}

// Lines from many threads reach standard error whole, one after another.
TEST(log, concurrent_lines_never_interleave_on_standard_error) {
  char path[] = "/tmp/pwlogXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        std::string payload(300, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) log::Println(payload, i);
      });
    }
    for (auto& th : threads) th.join();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([a-h])\1{299} \d+)");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 80);
  }
  std::remove(path);
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace pw
