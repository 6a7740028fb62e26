#include "crypto/wipe.h"

void secure_wipe(void* p, std::size_t length) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}
