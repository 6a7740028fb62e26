// Test-only hook that replaces the heap calls behind the security code's workspace.
#pragma once

#include <cstddef>

using workspace_allocate_function = void* (*)(std::size_t size);
using workspace_release_function = void (*)(void* block);

// From the next call on, the security code's memory (each call's workspace, a point's table
// and the scratch of its build) is obtained with `allocate` and given back with `release`
// (after it has been zeroed). A table obtained before must go back the same way. Null for
// either restores malloc and free for both. For tests: to see the released bytes and to refuse the
// allocation. Not thread-safe; the program itself never calls it.
void set_workspace_allocator(workspace_allocate_function allocate,
                             workspace_release_function release);
