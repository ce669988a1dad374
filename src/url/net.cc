/*
 * Splits and joins "host:port" strings and parses IPv4 and IPv6 literals and CIDR networks, with
 * the rules and error texts of Go's net and netip packages. ParseAddrDetailed is the one address
 * parser: ParseIP turns its failure into nullopt, CheckIPLiteral words it as an error, and
 * ParseCIDR goes through ParseIP. An address is sixteen bytes throughout, so the class checks and
 * network tests ask To4 first to learn the family.
 */
#include "url/net.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/quote.h"

namespace qm::url {

namespace {

// An empty address is left out, so splitting "" reads just "missing port in address".
Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  return Error::New(fmt::format("address {}: {}", addr, why));
}

// A reason for refusing an address, worded as netip.ParseAddr's errors.
struct AddrFailure {
  std::string msg;
  std::string at;  // the rest of the input where it went wrong, when known
};

// The caller supplies four bytes. Some may already be written when a failure comes back, so they
// count only on nullopt.
std::optional<AddrFailure> ParseIPv4Fields(std::string_view s, uint8_t* fields) {
  int val = 0, pos = 0, dig_len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Runs before the new digit is added: "0" passes, "01" is refused at the '1'.
      if (dig_len == 1 && val == 0) return AddrFailure{"IPv4 field has octet with leading zero", ""};
      val = val * 10 + (c - '0');
      ++dig_len;
      // Checking at each digit also keeps a long run of digits from overflowing val.
      if (val > 255) return AddrFailure{"IPv4 field has value >255", ""};
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrFailure{"IPv4 field must have at least one digit", std::string(s.substr(i))};
      }
      if (pos == 3) return AddrFailure{"IPv4 address too long", ""};
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return AddrFailure{"unexpected character", std::string(s.substr(i))};
    }
  }
  // The last field has no dot after it, so three dots must have been seen and val still holds the
  // fourth number.
  if (pos < 3) return AddrFailure{"IPv4 address too short", ""};
  fields[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, two bytes a field. i is the next free byte and ellipsis the byte offset
// where "::" stood, -1 for none. The gap is opened at the end, since its width depends on the
// fields after it.
std::optional<AddrFailure> ParseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip = {};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      // Reached at a fifth hex digit, before it is shifted in, so acc stays within 16 bits.
      if (off > 3) return AddrFailure{"each colon-separated field must have at most 4 hex digits", std::string(s)};
      acc = (acc << 4) + static_cast<uint32_t>(h);
    }
    if (off == 0) return AddrFailure{"each colon-separated field must have at least one digit", std::string(s)};
    if (off < s.size() && s[off] == '.') {
      // A trailing IPv4 address fills the last two fields.
      if (ellipsis < 0 && i != 12) {
        return AddrFailure{"embedded IPv4 address must replace the final 2 fields of the address", std::string(s)};
      }
      if (i + 4 > 16) {
        return AddrFailure{"too many hex fields to fit an embedded IPv4 at the end of the address", std::string(s)};
      }
      if (auto f = ParseIPv4Fields(s, &ip[static_cast<size_t>(i)])) return f;
      // ParseIPv4Fields has consumed all of s; emptying it lets the trailing-garbage check below
      // pass.
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrFailure{"unexpected character, want colon", std::string(s)};
    // Refuses "1:" and keeps the next read of s[0] within bounds.
    if (s.size() == 1) return AddrFailure{"colon must be followed by more characters", std::string(s)};
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrFailure{"multiple :: in address", std::string(s)};
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Input is left over when all sixteen bytes are full, as with a ninth field.
  if (!s.empty()) return AddrFailure{"trailing garbage after address", std::string(s)};
  if (i < 16) {
    if (ellipsis < 0) return AddrFailure{"address string too short", ""};
    // For "1::2" i is 4 and ellipsis 2, so n is 12: bytes 2 and 3 move to 14 and 15, then bytes 2
    // to 13 become zero. The copy runs from the end because the ranges may overlap.
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, uint8_t{0});
  } else if (ellipsis >= 0) {
    return AddrFailure{"the :: must expand to at least one field of zeros", ""};
  }
  return std::nullopt;
}

// ip and is4 may be set even when failure holds a value, so test failure first.
struct AddrParse {
  IP ip;
  bool is4 = false;  // written as dotted IPv4 (not IPv4-mapped IPv6)
  std::optional<AddrFailure> failure;
};

// netip.ParseAddr without zones.
AddrParse ParseAddrDetailed(std::string_view s) {
  AddrParse r;
  for (char c : s) {
    if (c == '.') {
      std::array<uint8_t, 4> f{};
      r.failure = ParseIPv4Fields(s, f.data());
      r.ip = IP::V4(f[0], f[1], f[2], f[3]);
      r.is4 = true;
      return r;
    }
    if (c == ':') {
      if (s.find('%') != std::string_view::npos) {
        r.failure = AddrFailure{"IPv6 zone not allowed here", ""};
        return r;
      }
      std::array<uint8_t, 16> b{};
      r.failure = ParseIPv6(s, b);
      r.ip = IP::V6(b);
      return r;
    }
    if (c == '%') {
      r.failure = AddrFailure{"missing IPv6 address", ""};
      return r;
    }
  }
  r.failure = AddrFailure{"unable to parse IP", ""};
  return r;
}

// Whether the first bits bits of a and b agree.
bool PrefixEqual(const uint8_t* a, const uint8_t* b, int bits) {
  // With 12 bits the first byte is compared whole and the second under the mask 0xF0.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

// Splits at the last ':'. The port is not checked, so it may be empty or a name such as "http".
Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError(hostport, kMissingPort));
  std::string_view host;
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, kMissingPort));
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(AddrError(hostport, kTooManyColons));
      return Fail(AddrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    // j and k are where the searches for stray brackets start: past the opening '[' and past its
    // ']'. Without brackets both stay 0.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(hostport, kTooManyColons));
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// The host must come without brackets; "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (!std::all_of(b_.begin(), b_.begin() + 10, [](uint8_t x) { return x == 0; })) return std::nullopt;
  if (b_[10] != 0xFF || b_[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return b_ == one;
}

bool IP::IsPrivate() const {
  if (auto v4 = To4()) {
    const auto& p = *v4;
    // The mask 0xF0 maps the second bytes 16 to 31 to 16, which covers 172.16 to 172.31.
    return p[0] == 10 || (p[0] == 172 && (p[1] & 0xF0) == 16) || (p[0] == 192 && p[1] == 168);
  }
  return (b_[0] & 0xFE) == 0xFC;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // The top two bits of the second byte must be 10, so fe80 to febf match and fec0 does not.
  return b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80;
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return *v4 == std::array<uint8_t, 4>{};
  return b_ == std::array<uint8_t, 16>{};
}

std::string IP::String() const {
  if (auto v4 = To4()) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  const auto field = [&](int i) { return static_cast<unsigned>(b_[2 * i] << 8 | b_[2 * i + 1]); };
  // The longest run of two or more zero fields (the first of equal ones) becomes "::".
  int zero_start = -1, zero_len = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && field(j) == 0) ++j;
    if (j - i >= 2 && j - i > zero_len) {
      zero_start = i;
      zero_len = j - i;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      // Stops one short of the run's end, as the loop's own ++i takes the last step.
      i += zero_len - 1;
      continue;
    }
    if (i > 0 && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", field(i));
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  AddrParse r = ParseAddrDetailed(s);
  if (r.failure) return std::nullopt;
  return r.ip;
}

namespace detail {

// For "1.2..4" the error ends in `IPv4 field must have at least one digit (at ".4")`.
Result<bool> CheckIPLiteral(std::string_view s) {
  const AddrParse r = ParseAddrDetailed(s);
  if (!r.failure) return r.is4;
  std::string msg = fmt::format("ParseAddr({}): {}", text::Quote(s), r.failure->msg);
  if (!r.failure->at.empty()) msg += fmt::format(" (at {})", text::Quote(r.failure->at));
  return Fail(Error::New(std::move(msg)));
}

}  // namespace detail

bool IPNet::Contains(const IP& addr) const {
  const auto net4 = ip.To4();
  const auto addr4 = addr.To4();
  if (net4) {
    // An IPv4 network (or an IPv4-mapped IPv6 one) holds IPv4 addresses only.
    if (!addr4) return false;
    const int bits4 = v4 ? bits : std::max(bits - 96, 0);
    return PrefixEqual(net4->data(), addr4->data(), bits4);
  }
  if (addr4) return false;
  return PrefixEqual(ip.bytes().data(), addr.bytes().data(), bits);
}

std::string IPNet::String() const {
  const int shown = ip.To4() && !v4 ? std::max(bits - 96, 0) : bits;
  return fmt::format("{}/{}", ip.String(), shown);
}

Result<IPNet> ParseCIDR(std::string_view s) {
  const auto fail = [&] { return Fail(Error::New(fmt::format("invalid CIDR address: {}", s))); };
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view addr = s.substr(0, slash), mask = s.substr(slash + 1);
  const auto parsed = ParseIP(addr);
  if (!parsed) return fail();
  IPNet net;
  net.v4 = addr.find(':') == std::string_view::npos;
  const int max_bits = net.v4 ? 32 : 128;
  // Three digits at most keep n from overflowing. Leading zeros pass within that limit: "08" is 8.
  if (mask.empty() || mask.size() > 3) return fail();
  int n = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return fail();
    n = n * 10 + (c - '0');
  }
  if (n > max_bits) return fail();
  net.bits = n;
  // Clear the host bits.
  std::array<uint8_t, 16> b = parsed->bytes();
  const int total = net.v4 ? n + 96 : n;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(total - 8 * i, 0, 8);
    b[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  net.ip = IP::V6(b);
  return net;
}

}  // namespace qm::url
