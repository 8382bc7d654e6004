#include "page/shared_limits.hpp"

#include <utility>

namespace pw::page {

Grant::Grant(SharedLimits& limits, const AdmissionAsk& ask, const Admission& admission)
    : limits_(limits),
      client_(ask.client),
      account_(ask.account),
      failedLookup_(!ask.signedLink),
      sharedFailedLookup_(!ask.signedLink && !ask.known),
      lookupCall_(admission.lookupCall),
      write_(admission.write),
      writeCall_(admission.writeCall) {}

Grant::~Grant() {
  if (failedLookup_) limits_.GiveBack(Bucket::FailedLookups, client_);
  if (sharedFailedLookup_) limits_.GiveBack(Bucket::SharedFailedLookups, {});
  if (lookupCall_) limits_.GiveBack(Bucket::Calls, {});
  if (write_) limits_.GiveBack(Bucket::Writes, account_);
  if (writeCall_) limits_.GiveBack(Bucket::Calls, {});
}

bool Grant::TakeLookupCall() { return std::exchange(lookupCall_, false); }
bool Grant::TakeWrite() { return std::exchange(write_, false); }
bool Grant::TakeWriteCall() { return std::exchange(writeCall_, false); }

void Grant::ChargeFailedLookup() {
  failedLookup_ = false;
  sharedFailedLookup_ = false;
}

}  // namespace pw::page
