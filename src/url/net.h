// Host-and-port splitting and IP literals with Go's net package rules, as the
// proxy and NO_PROXY logic needs them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::url {

struct HostPort {
  std::string host;
  std::string port;
};

// net.SplitHostPort: "host:port", "[v6]:port". Errors read
// "address <addr>: missing port in address", "... too many colons in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// net.JoinHostPort: brackets around a host that holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address; IPv4 is held in its IPv6-mapped form
// (::ffff:a.b.c.d) as Go's net.IP does, so both spellings compare equal.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes) { return IP(bytes); }

  const std::array<uint8_t, 16>& bytes() const { return b_; }
  // The four bytes of an IPv4 (or IPv4-mapped) address.
  std::optional<std::array<uint8_t, 4>> To4() const;

  bool IsLoopback() const;          // 127/8, ::1
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsUnspecified() const;       // 0.0.0.0, ::
  // Dotted for IPv4, RFC 5952 for IPv6 ("2001:db8::1").
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  explicit IP(const std::array<uint8_t, 16>& b) : b_(b) {}
  std::array<uint8_t, 16> b_{};
};

// Dotted IPv4 ("192.0.2.1", no leading zeros) or IPv6 ("::1", "::ffff:1.2.3.4");
// nullopt for anything else, a zone ("fe80::1%eth0") included.
std::optional<IP> ParseIP(std::string_view s);

// A network "10.0.0.0/8" or "fc00::/7".
struct IPNet {
  IP ip;            // the network address (host bits cleared)
  int bits = 0;     // prefix length
  bool v4 = false;  // written as IPv4: holds only IPv4 addresses

  bool Contains(const IP& ip) const;
  // "10.0.0.0/8"
  std::string String() const;
};

// Parses "a.b.c.d/n" or "v6/n"; errors read "invalid CIDR address: <s>".
Result<IPNet> ParseCIDR(std::string_view s);

namespace detail {
// Whether s is dotted IPv4 (true) or IPv6 (false); fails with netip's reason,
// `ParseAddr("x"): unable to parse IP`. For the URL parser.
Result<bool> CheckIPLiteral(std::string_view s);
}  // namespace detail

}  // namespace qm::url
