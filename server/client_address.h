// The client behind a reverse proxy: which peers are trusted proxies, and the address their
// forwarding header names.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An address and the number of its leading bits that must match. IPv4 is kept as IPv4, and
// an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is taken for the IPv4 address it maps.
struct address_prefix {
  int family;  // AF_INET or AF_INET6
  std::uint8_t bytes[16];
  unsigned bits;  // 0..32 or 0..128
};

// "ADDRESS" or "ADDRESS/PREFIX", numeric, IPv4 or IPv6 (brackets allowed around IPv6 without a
// prefix). False for anything else, such as a prefix longer than the address or bits set
// after it (10.0.0.1/8: a typing error that would trust more than was meant).
bool parse_address_prefix(const char* text, address_prefix& prefix);

// Whether `address` (AF_INET or AF_INET6) lies in one of `prefixes`.
bool address_in(const std::vector<address_prefix>& prefixes, const sockaddr* address);

// Which header a trusted proxy writes; the other is never read.
enum forwarding_header { header_x_forwarded_for, header_forwarded };

// The client a trusted proxy forwarded for. `values` holds the header's lines in the order
// received (X-Forwarded-For: "a, b"; Forwarded (RFC 7239): "for=a;proto=https, for=b").
// Walking from the right, every hop in `trusted` was added by a proxy we trust; the first one
// that is not is the client. An element that is no address (RFC 7239's "unknown", an
// obfuscated name, garbage) ends the walk at the trusted hop to its right, or at `peer`.
// When every hop is trusted, the leftmost is the client. The result is written
// as inet_ntop writes it, never as received.
std::string forwarded_client(const std::vector<address_prefix>& trusted, forwarding_header header,
                             const std::vector<std::string>& values, const std::string& peer);

// The numeric text of `address` ("-" when it has none).
std::string address_text(const sockaddr* address);
