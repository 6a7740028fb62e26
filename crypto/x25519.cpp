#include "crypto/x25519.h"

int compute_security_code(std::uint8_t*, const std::uint8_t*, const std::uint8_t*) {
  return security_code_missing_argument;
}
