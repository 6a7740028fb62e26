# Settings shared by the Linux cross toolchain files; expects RIZUZOV_LINUX_TRIPLET (the
# compiler prefix), RIZUZOV_QEMU (the qemu-user program) and RIZUZOV_QEMU_CPU.
#
# Debian's cross compilers are multiarch-aware: they search /usr/include/<multiarch> and
# /usr/lib/<multiarch> themselves, where `dpkg --add-architecture` packages (libgtest-dev:arm64,
# libssl-dev:i386, ...) put their files, so no sysroot is set and CMake's find_* look in the
# same places through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_SYSTEM_NAME Linux)
find_program(rizuzov_cross_cxx NAMES ${RIZUZOV_LINUX_TRIPLET}-g++ REQUIRED)
set(CMAKE_CXX_COMPILER "${rizuzov_cross_cxx}")

# Test programs, and the programs the tests start, run under qemu-user (binfmt_misc is not
# needed). -L: the target's dynamic loader and C library, for the dynamically linked test
# programs; the shipped executable is static.
find_program(rizuzov_qemu NAMES ${RIZUZOV_QEMU})
if(rizuzov_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${rizuzov_qemu};-cpu;${RIZUZOV_QEMU_CPU};-L;/usr/${RIZUZOV_LINUX_TRIPLET}")
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
