// Who a client is for the per-client limits: its IPv4 address, or the /64 of its IPv6 address,
// since one IPv6 host commonly holds a whole /64 and could otherwise take 2^64 budgets.
#pragma once

#include <string>
#include <string_view>

namespace pw::web {

// "192.0.2.1" for itself and for "::ffff:192.0.2.1"; "2001:db8:1:2::/64" for any address of
// that /64. Text that is no address is its own key.
std::string ClientKey(std::string_view address);

}  // namespace pw::web
