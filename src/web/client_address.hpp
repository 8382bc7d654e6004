// Who the client of a request is: the TCP peer, or behind reverse proxies that the operator
// trusts, the address those proxies saw.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace pw::web {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // From TRUSTED_PROXIES: addresses or CIDR ranges ("10.0.0.0/8", "fd00::/8"), separated by
  // commas, blanks around them allowed. An entry that does not parse is an error naming it.
  static Result<TrustedProxies> Parse(std::string_view setting);

  bool Empty() const { return ranges_.empty(); }
  // True when `address` (IPv4, IPv6 or IPv4 mapped into IPv6) lies in one of the ranges.
  bool Contains(std::string_view address) const;
  // The same for an address already read, as IPv6 bytes (IPv4 mapped).
  bool Contains(const std::array<unsigned char, 16>& bytes) const;

 private:
  struct Range {
    std::array<unsigned char, 16> bytes;  // IPv4 held as IPv4-mapped IPv6
    unsigned prefix;
  };
  std::vector<Range> ranges_;
};

// The client address of a request whose TCP peer is `peer`, given the values of its
// X-Forwarded-For headers in order. A peer that is no trusted proxy is the client, whatever
// the header says (anyone can send it). From a trusted proxy, the list is read from the right:
// the first address that is not a trusted proxy is the client; a list of trusted proxies only
// gives its left-most one; text that is no address stops the walk at the last proxy seen. An
// IPv4 address is written as such, even when it reached an IPv6 socket.
std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const TrustedProxies& trusted);

}  // namespace pw::web
