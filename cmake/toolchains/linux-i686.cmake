# Cross build for 32-bit x86 Linux (i686) with Debian's cross compiler (g++-i686-linux-gnu);
# tests run under qemu-i386.
#
# 32-bit code as in the 32-bit Windows program: 32-bit size_t and pointers, 32-bit registers
# for the field arithmetic. No -msse2: the compiler's default (i686, x87) leaves __SSE2__
# undefined, so the text reader and the record scanner take their byte-wise paths (the
# Windows build, with -msse2, takes the SSE2 ones, which the x86-64 tests run). Only the SHA
# extensions engine uses vector instructions, chosen at run time.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(RIZUZOV_LINUX_TRIPLET i686-linux-gnu)
set(RIZUZOV_QEMU qemu-i386)
# qemu 7.2's x86 CPUs have no SHA extensions: the automatic choice takes the portable engine
# (the SHA extensions engine runs in the native x86-64 tests).
set(RIZUZOV_QEMU_CPU max)
set(RIZUZOV_TEST_SHA256_ENGINE portable)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
