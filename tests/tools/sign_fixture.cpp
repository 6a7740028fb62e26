// sign_fixture IN OUT [POINT_FILE]: writes IN with a security record appended to OUT,
// signed with OpenSSL for the point in POINT_FILE (default: the demo point).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture_signer.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: sign_fixture IN OUT [POINT_FILE]\n");
    return 2;
  }
  std::uint8_t point[32];
  if (argc == 4) {
    const std::string hex = read_file(argv[3]);
    const auto bytes = from_hex(hex.substr(hex.find_first_not_of(" \t\r\n"), 64));
    if (bytes.size() != 32) return 2;
    for (int i = 0; i < 32; ++i) point[i] = bytes[i];
  } else {
    demo_point(point);
  }
  write_file(argv[2], sign_flight(read_file(argv[1]), point));
  return 0;
}
