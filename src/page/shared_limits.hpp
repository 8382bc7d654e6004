// Limits that several instances of the service share: a request's admission decided in one call
// to the shared store, and the tokens it took ahead of its flow, handed back when unspent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "page/page_guards.hpp"

namespace pw::page {

// What one request asks: its client and account, and what is known of its link.
struct AdmissionAsk {
  std::string client;
  std::string account;
  bool signatureRefused = false;  // links are signed and this one's signature did not verify
  bool signedLink = false;        // its signature verified
  bool known = false;             // its account was found of late
  bool post = false;              // a POST, which may also write
};

// The shared limits' word on one request, in the order of ServeIndex's checks.
struct Admission {
  enum class Verdict {
    Admitted,
    PageRate,             // the client's page rate (429)
    FailedLookups,        // the client's failed lookups (429)
    SharedFailedLookups,  // the failed lookups of all clients (503)
    AccountReads,         // the account's reads (429)
    SignatureRefused,     // charged as a failed lookup: the base page
  };
  Verdict verdict = Verdict::Admitted;
  std::chrono::seconds wait{0};  // the Retry-After of a refusal
  // Of an admitted request, taken ahead: the lookup's Salesforce call (the organisation's
  // allowance and the call budget let it), and for a POST the account's write and its call.
  bool lookupCall = false;
  bool write = false;
  bool writeCall = false;
};

class SharedLimits {
 public:
  virtual ~SharedLimits() = default;
  // Takes what the request needs, all in one call; none when the shared limits cannot be reached
  // now, and then the instance decides alone, with its own buckets.
  virtual boost::asio::awaitable<std::optional<Admission>> Admit(const AdmissionAsk& ask, const PageLimits& limits) = 0;
  // A token taken ahead and not spent: handed back with a later call.
  virtual void GiveBack(Bucket bucket, std::string key) = 0;
};

// What one admitted request holds of the shared limits; what it has not spent when it ends goes
// back, so that the counts are those of the instance's own guards: the failed-lookup tokens are
// spent only when Salesforce says there is no such account, the others when their call is made.
class Grant {
 public:
  Grant(SharedLimits& limits, const AdmissionAsk& ask, const Admission& admission);
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
  ~Grant();

  // Each true once when the admission gave it, and then spent.
  bool TakeLookupCall();
  bool TakeWrite();
  bool TakeWriteCall();
  // The lookup found no such account: its failed-lookup tokens stay spent.
  void ChargeFailedLookup();

 private:
  SharedLimits& limits_;
  std::string client_;
  std::string account_;
  bool failedLookup_;
  bool sharedFailedLookup_;
  bool lookupCall_;
  bool write_;
  bool writeCall_;
};

}  // namespace pw::page
