# Cross build for 32-bit x86 Linux (i686) with Debian's cross compiler (g++-i686-linux-gnu);
# tests run under qemu-i386.
#
# No -msse2: the compiler's default (i686, x87) leaves __SSE2__ undefined, so the text reader
# and the record scanner take their byte-wise paths, and size_t is 32 bits, as in the 32-bit
# Windows program's code. Only the SHA extensions engine uses vector instructions, chosen at
# run time.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(RIZUZOV_LINUX_TRIPLET i686-linux-gnu)
set(RIZUZOV_QEMU qemu-i386)
set(RIZUZOV_QEMU_CPU max)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
