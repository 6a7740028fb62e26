# Cross build for 64-bit ARM Linux (aarch64) with Debian's cross compiler
# (g++-aarch64-linux-gnu); tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(RIZUZOV_LINUX_TRIPLET aarch64-linux-gnu)
set(RIZUZOV_QEMU qemu-aarch64)
# qemu's `max` CPU has the ARMv8 SHA2 instructions, so the hardware SHA-256 engine runs.
set(RIZUZOV_QEMU_CPU max)
set(RIZUZOV_TEST_SHA256_ENGINE hardware)
# A CPU without SHA2 for the fallback test: no qemu 7.2 model lacks it and no property turns
# it off alone; without FP/AdvSIMD (vfp=off,neon=off) the ID registers and HWCAP show no
# SHA2 and its instructions trap, while qemu-user still runs ordinary FP/SIMD code.
set(RIZUZOV_QEMU_CPU_WITHOUT_SHA2 "max,vfp=off,neon=off")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
