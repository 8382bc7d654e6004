#include "web/client_key.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace pw::web {

std::string ClientKey(std::string_view address) {
  if (address.size() >= INET6_ADDRSTRLEN) return std::string(address);
  std::array<char, INET6_ADDRSTRLEN> text{};
  std::memcpy(text.data(), address.data(), address.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, text.data(), &v4) == 1) return std::string(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.data(), &v6) != 1) return std::string(address);
  std::array<char, INET6_ADDRSTRLEN> shown{};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    ::inet_ntop(AF_INET, &v4, shown.data(), shown.size());
    return shown.data();
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, shown.data(), shown.size());
  return std::string(shown.data()) + "/64";
}

}  // namespace pw::web
