#include "web/client_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>

#include "support/ascii.hpp"

namespace pw::web {
namespace {

namespace ip = boost::asio::ip;

// An address as IPv6 bytes. Proxies write "192.0.2.1", some with a port ("192.0.2.1:443",
// "[2001:db8::1]:443"); the port is dropped.
std::optional<ip::address_v6> parseAddress(std::string_view text) {
  text = ascii::TrimBlanks(text);
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);
  }
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4());
  return address.to_v6();
}

std::string textOf(const ip::address_v6& address) {
  if (address.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address).to_string();
  return address.to_string();
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view setting) {
  TrustedProxies proxies;
  while (!setting.empty()) {
    std::size_t comma = setting.find(',');
    std::string_view entry = ascii::TrimBlanks(setting.substr(0, comma));
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    if (entry.empty()) continue;
    std::string_view addressText = entry;
    std::optional<unsigned> prefix;
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addressText = entry.substr(0, slash);
      std::string_view digits = entry.substr(slash + 1);
      unsigned value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return Error{"'" + std::string(entry) + "' is no address or CIDR range"};
      }
      prefix = value;
    }
    boost::system::error_code ec;
    ip::address address = ip::make_address(std::string(addressText), ec);
    unsigned maxPrefix = address.is_v4() ? 32 : 128;
    if (ec || (prefix && *prefix > maxPrefix)) return Error{"'" + std::string(entry) + "' is no address or CIDR range"};
    ip::address_v6 v6 = address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
    unsigned bits = prefix.value_or(maxPrefix) + (address.is_v4() ? 96 : 0);
    proxies.ranges_.push_back({v6.to_bytes(), bits});
  }
  return proxies;
}

bool TrustedProxies::Contains(std::string_view text) const {
  auto address = parseAddress(text);
  return address && Contains(address->to_bytes());
}

bool TrustedProxies::Contains(const std::array<unsigned char, 16>& bytes) const {
  for (const Range& range : ranges_) {
    unsigned bits = range.prefix;
    std::size_t whole = bits / 8;
    bool same = std::equal(bytes.begin(), bytes.begin() + static_cast<long>(whole), range.bytes.begin());
    if (same && bits % 8 != 0) {
      unsigned mask = 0xFFu << (8 - bits % 8) & 0xFFu;
      same = (bytes[whole] & mask) == (range.bytes[whole] & mask);
    }
    if (same) return true;
  }
  return false;
}

// Each address is read once, and only the client's is written out.
std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const TrustedProxies& trusted) {
  std::optional<ip::address_v6> client = parseAddress(peer);
  if (!client) return std::string(peer);
  if (!trusted.Contains(client->to_bytes())) return textOf(*client);
  for (auto header = forwardedFor.rbegin(); header != forwardedFor.rend(); ++header) {
    std::string_view list = *header;
    while (!list.empty()) {
      std::size_t comma = list.rfind(',');
      std::string_view entry = comma == std::string_view::npos ? list : list.substr(comma + 1);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      if (ascii::TrimBlanks(entry).empty()) continue;
      auto address = parseAddress(entry);
      if (!address) return textOf(*client);
      client = address;
      if (!trusted.Contains(client->to_bytes())) return textOf(*client);
    }
  }
  return textOf(*client);
}

}  // namespace pw::web
