// The few operating-system services the validator needs beyond standard C.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens `path` (UTF-8) for binary reading, unbuffered: the callers read in large blocks of
// their own. Returns nullptr when it cannot be opened or names a directory.
std::FILE* open_for_reading(const char* path);

// Writes the folder of the running executable, ending in a separator, to `folder`.
// False when the system cannot say or the path does not fit in `size` bytes.
bool executable_folder(char* folder, std::size_t size);
