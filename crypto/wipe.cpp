#include "crypto/wipe.h"

#include <cstring>

void secure_wipe(void* p, std::size_t length) {
#if defined(__GNUC__)
  // The barrier claims to read the memory through p, so the stores before it must happen;
  // memset itself writes wide, where a volatile loop stores byte by byte.
  std::memset(p, 0, length);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
#endif
}
