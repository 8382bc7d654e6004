#include "support/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

// The decision is the process's own, made at its first line: the child of a threadsafe death
// test is a new process, whose standard error JOURNAL_STREAM is made to name.
TEST(log, on_the_journal_lines_carry_their_priority_and_a_fatal_one_is_critical) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct stat held {};
        ::fstat(STDERR_FILENO, &held);
        ::setenv("JOURNAL_STREAM", (std::to_string(held.st_dev) + ":" + std::to_string(held.st_ino)).c_str(), 1);
        log::Println("[WARN]", "w");
        log::Fatal("Erreur", "x");
      },
      ::testing::ExitedWithCode(1), "^<4>\\[WARN\\] w\n<2>Erreur x\n$");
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
