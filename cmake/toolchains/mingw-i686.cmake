# Cross build for 32-bit Windows (i686) with Debian's MinGW-w64 compilers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(RIZUZOV_MINGW_TRIPLET i686-w64-mingw32)
# Every processor that runs a supported 32-bit Windows (8 and later require it) has SSE2; the
# compiler's default is a Pentium Pro. With SSE2 on, this compiler also realigns the stack
# on entry to functions, since Windows keeps it 4-byte aligned only.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
