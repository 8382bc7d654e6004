#include "app/readiness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pw::app {
namespace {

constexpr const char* kFull = "write spool/.tmp-x.notice: No space left on device";

TEST(readiness, ready_only_when_every_part_is_and_the_first_failing_part_is_told) {
  struct Case {
    bool stopping, templates, signedIn, spool;
    std::optional<std::string> why;
    bool choices = true;
  } cases[] = {
      {false, true, true, true,
       "not ready: the choice outbox cannot be written (write spool/.tmp-x.notice: No space left on device)", false},
      {false, true, true, false,
       "not ready: the notice spool cannot be written (write spool/.tmp-x.notice: No space left on device)", false},
      // The spool's own word for its fault is told as it is.
      {false, true, true, false,
       "not ready: the notice spool cannot be written (write spool/.tmp-x.notice: No space left on device)"},
      {false, true, true, true, std::nullopt},
      {true, true, true, true, "not ready: stopping"},
      {true, false, false, false, "not ready: stopping"},  // a stop is told first, whatever else
      {false, false, true, true, "not ready: the page template \"base\" is not loaded"},
      {false, true, false, true, "not ready: the Salesforce session could not be renewed"},
      {false, true, false, false, "not ready: the Salesforce session could not be renewed"},
  };
  for (const Case& c : cases) {
    auto full = [](bool writable) { return writable ? std::nullopt : std::optional<std::string>(kFull); };
    Readiness readiness(ReadinessProbes{[&] { return c.templates; }, [&] { return c.signedIn; },
                                        [&] { return full(c.spool); }, [&] { return full(c.choices); }});
    if (c.stopping) readiness.MarkStopping();
    EXPECT_EQ(readiness.NotReady(), c.why) << c.stopping << c.templates << c.signedIn << c.spool;
  }
}

// The probes are asked at every request: a part that recovers makes the service ready again,
// a stop never ends.
TEST(readiness, follows_its_parts_from_one_request_to_the_next) {
  std::optional<std::string> fault = kFull;
  Readiness readiness(ReadinessProbes{[] { return true; }, [] { return true; }, [&] { return fault; }});
  EXPECT_EQ(readiness.NotReady(), "not ready: the notice spool cannot be written (" + std::string(kFull) + ")");
  fault.reset();
  EXPECT_EQ(readiness.NotReady(), std::nullopt);
  readiness.MarkStopping();
  EXPECT_EQ(readiness.NotReady(), "not ready: stopping");
}

}  // namespace
}  // namespace pw::app
