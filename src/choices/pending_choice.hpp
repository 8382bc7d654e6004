// A customer's choice that Salesforce could not take yet, as the choice outbox keeps it on disk:
// one file per account, of "key value" lines.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "teams/retry_schedule.hpp"

namespace pw::choices {

using SystemTime = teams::SystemTime;

struct PendingChoice {
  std::string accountID;
  std::string accountName;  // for the staff's notices when the choice is written or given up
  std::string choice;       // one of the schedule list
  std::string previous;     // the schedule the account held when the customer chose
  SystemTime chosenAt;      // when the customer chose; the day's limit counts from here
  unsigned tries = 0;       // the writes tried since, the page's own first one included
  SystemTime nextTry;
  std::string lastFailure;  // Salesforce's reason, as the log shows it
  // The same in the staff's few French words, for a notice that gives the choice up; not kept on
  // disk, since only a try that ends the choice gives that notice.
  std::string staffReason{};
};

std::string EncodeChoiceFile(const PendingChoice& pending);

// The error text says which line is wrong; never the values.
Result<PendingChoice> ParseChoiceFile(std::string_view contents);

// Whether a choice read back from disk has times that an outbox giving up after `giveUpAfter`
// can have written, seen at `now`: none before 1970, none chosen more than that ahead of `now`,
// and no next try past the give-up. The error text names the wrong time.
Result<void> CheckChoiceTimes(const PendingChoice& pending, SystemTime now, std::chrono::milliseconds giveUpAfter);

}  // namespace pw::choices
