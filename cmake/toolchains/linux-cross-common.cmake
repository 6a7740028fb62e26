# Settings shared by the Linux cross toolchain files; expects RIZUZOV_LINUX_TRIPLET (the
# compiler prefix), RIZUZOV_QEMU (the qemu-user program) and RIZUZOV_QEMU_CPU; optionally
# RIZUZOV_QEMU_CPU_WITHOUT_SHA2 (a CPU for the SHA-256 fallback test) and
# RIZUZOV_TEST_SHA256_ENGINE (the engine the automatic choice must take on RIZUZOV_QEMU_CPU).
#
# Debian's cross compilers are multiarch-aware: they search /usr/include/<multiarch> and
# /usr/lib/<multiarch> themselves, where `dpkg --add-architecture` packages (libgtest-dev:arm64,
# libssl-dev:i386, ...) put their files, so no sysroot is set and CMake's find_* look in the
# same places through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_SYSTEM_NAME Linux)
find_program(rizuzov_cross_cxx NAMES ${RIZUZOV_LINUX_TRIPLET}-g++ REQUIRED)
set(CMAKE_CXX_COMPILER "${rizuzov_cross_cxx}")

# Test programs, and the programs the tests start, run under qemu-user (binfmt_misc is not
# needed). The shipped executable is static; the dynamically linked test programs find the
# target's dynamic loader and C library where multiarch puts them (/lib/ld-linux-*.so.*,
# /lib/<multiarch>/libc.so.6, from libc6:<arch>, which libssl-dev:<arch> brings), the C++
# runtime linked in, as no libstdc++6:<arch> is needed otherwise. No -L /usr/<triplet>
# (QEMU_LD_PREFIX): with it, qemu 7.2 hangs in the child of every fork of a dynamically
# linked program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
find_program(rizuzov_qemu NAMES ${RIZUZOV_QEMU})
if(rizuzov_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${rizuzov_qemu};-cpu;${RIZUZOV_QEMU_CPU}")
  if(RIZUZOV_QEMU_CPU_WITHOUT_SHA2)
    set(RIZUZOV_EMULATOR_WITHOUT_SHA2 "${rizuzov_qemu};-cpu;${RIZUZOV_QEMU_CPU_WITHOUT_SHA2}")
  endif()
endif()

# pkg-config (which FindOpenSSL asks first) would name the build machine's libraries; it is
# pointed at the target's multiarch folder.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
