// RIZUZOV_ALWAYS_INLINE: a function the compiler must expand where it is called, for small
// steps whose values would otherwise be handed over through memory on every call.
#pragma once

#if defined(__GNUC__)
#define RIZUZOV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define RIZUZOV_ALWAYS_INLINE inline
#endif
