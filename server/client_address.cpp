// Trusted prefixes, the forwarding headers' lists walked from the right, and the per-client
// counts.
#include "server/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct ip_address {
  int family;
  std::uint8_t bytes[16];
};

// IPv4-mapped IPv6 (a dual-stack socket's view of an IPv4 peer) is the IPv4 address.
void unmap(ip_address& a) {
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == AF_INET6 && std::memcmp(a.bytes, mapped, 12) == 0) {
    a.family = AF_INET;
    std::memmove(a.bytes, a.bytes + 12, 4);
    std::memset(a.bytes + 4, 0, 12);
  }
}

bool parse_ip(const std::string& text, ip_address& a) {
  a = {};
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    unmap(a);
    return true;
  }
  return false;
}

bool from_sockaddr(const sockaddr* address, ip_address& a) {
  a = {};
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    a.family = AF_INET6;
    std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    unmap(a);
    return true;
  }
  return false;
}

bool prefix_matches(const address_prefix& p, const ip_address& a) {
  if (p.family != a.family) return false;
  const unsigned whole = p.bits / 8;
  if (std::memcmp(p.bytes, a.bytes, whole) != 0) return false;
  const unsigned rest = p.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (p.bytes[whole] & mask) == (a.bytes[whole] & mask);
}

std::string text_of(const ip_address& a) {
  char text[INET6_ADDRSTRLEN] = "-";
  inet_ntop(a.family, a.bytes, text, sizeof text);
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Splits at `separator` outside quoted strings (RFC 7230 quoted-string, with \-escapes).
// Splits at `separator`, outside quoted strings when `quotes` says so. `unclosed` tells of a
// quoted string that never ends.
std::vector<std::string> split_at(const std::string& text, char separator, bool quotes, bool& unclosed) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      parts.back() += c;
      parts.back() += text[++i];
      continue;
    }
    if (quotes && c == '"') quoted = !quoted;
    if (c == separator && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  unclosed = quoted;
  return parts;
}

std::vector<std::string> split_outside_quotes(const std::string& text, char separator) {
  bool unclosed = false;
  return split_at(text, separator, true, unclosed);
}

// The elements of one header line. X-Forwarded-For knows no quoting. In Forwarded, a quote the
// client left open would swallow the elements the proxies appended after it: such a line is
// split at every comma, so that the proxies' elements, on the right, are still read.
std::vector<std::string> header_elements(const std::string& value, forwarding_header header) {
  bool unclosed = false;
  std::vector<std::string> elements = split_at(value, ',', header == header_forwarded, unclosed);
  if (unclosed) elements = split_at(value, ',', false, unclosed);
  return elements;
}

std::string unquoted(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// A node as proxies write it: "a.b.c.d", "a.b.c.d:port", "v6", "[v6]", "[v6]:port".
bool parse_node(const std::string& node, ip_address& a) {
  if (!node.empty() && node.front() == '[') {
    const std::size_t close = node.find(']');
    if (close == std::string::npos) return false;
    const std::string after = node.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || after.size() < 2 ||
                           after.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return false;
    }
    return parse_ip(node.substr(1, close - 1), a) && a.family == AF_INET6;
  }
  const std::size_t colon = node.find(':');
  if (colon != std::string::npos && node.find(':', colon + 1) == std::string::npos) {
    const std::string port = node.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return parse_ip(node.substr(0, colon), a) && a.family == AF_INET;
  }
  return parse_ip(node, a);
}

// The node of one Forwarded element: its for= parameter ("" when it has none).
std::string forwarded_for(const std::string& element) {
  for (const std::string& pair : split_outside_quotes(element, ';')) {
    const std::string p = trimmed(pair);
    if (p.size() > 4 && strncasecmp(p.c_str(), "for=", 4) == 0) return unquoted(p.substr(4));
  }
  return "";
}

}  // namespace

bool parse_address_prefix(const char* text, address_prefix& prefix) {
  prefix = {};
  std::string address = text;
  unsigned long bits = 0;
  bool has_bits = false;
  const std::size_t slash = address.find('/');
  if (slash != std::string::npos) {
    const std::string digits = address.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    bits = std::strtoul(digits.c_str(), nullptr, 10);
    has_bits = true;
    address.resize(slash);
  } else if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  ip_address a{};
  if (inet_pton(AF_INET, address.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
  } else {
    return false;
  }
  const unsigned width = a.family == AF_INET ? 32 : 128;
  if (!has_bits) bits = width;
  if (bits > width) return false;
  // ::ffff:a.b.c.d/N is the IPv4 prefix a.b.c.d/(N - 96).
  ip_address mapped = a;
  unmap(mapped);
  if (mapped.family != a.family) {
    if (bits < 96) return false;
    bits -= 96;
    a = mapped;
  }
  prefix.family = a.family;
  std::memcpy(prefix.bytes, a.bytes, sizeof a.bytes);
  prefix.bits = static_cast<unsigned>(bits);
  // No bit may be set past the prefix.
  for (unsigned bit = prefix.bits; bit < (prefix.family == AF_INET ? 32u : 128u); ++bit) {
    if (prefix.bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

bool address_in(const std::vector<address_prefix>& prefixes, const sockaddr* address) {
  ip_address a{};
  if (!from_sockaddr(address, a)) return false;
  for (const address_prefix& p : prefixes) {
    if (prefix_matches(p, a)) return true;
  }
  return false;
}

std::string forwarded_client(const std::vector<address_prefix>& trusted, forwarding_header header,
                             const std::vector<std::string>& values, const std::string& peer) {
  std::vector<std::string> hops;
  for (const std::string& value : values) {
    for (const std::string& element : header_elements(value, header)) {
      const std::string e = trimmed(element);
      if (e.empty()) continue;  // "a,,b" and a trailing comma: empty list elements (RFC 9110 5.6.1)
      hops.push_back(header == header_forwarded ? forwarded_for(e) : e);
    }
  }
  std::string client = peer;
  for (std::size_t i = hops.size(); i-- > 0;) {
    ip_address a{};
    if (!parse_node(hops[i], a)) break;
    client = text_of(a);
    bool is_trusted = false;
    for (const address_prefix& p : trusted) is_trusted = is_trusted || prefix_matches(p, a);
    if (!is_trusted) break;
  }
  return client;
}

std::string address_text(const sockaddr* address) {
  ip_address a{};
  if (!from_sockaddr(address, a)) return "-";
  return text_of(a);
}
