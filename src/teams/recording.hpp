// What became of a customer's choice in Salesforce, as a notice tells the staff.
#pragma once

namespace pw::teams {

enum class Recording {
  Recorded,      // written when the customer chose
  NotRecorded,   // refused: the customer was told it was not recorded
  Pending,       // kept until Salesforce takes it ("en attente")
  RecordedLate,  // a pending choice, written since
  GivenUp,       // a pending choice that will not be written
};

}  // namespace pw::teams
