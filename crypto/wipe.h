// Overwriting secrets in a way the optimiser cannot remove.
#pragma once

#include <cstddef>

// Sets `length` bytes at `p` to zero behind a compiler barrier, so the wipe survives even
// when the memory is released or goes out of scope right after.
void secure_wipe(void* p, std::size_t length);
