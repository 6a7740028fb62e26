# Compiler and search settings shared by the MinGW-w64 toolchain files; expects
# RIZUZOV_MINGW_TRIPLET. The posix-threads variant: its C++ library has std::thread (on
# winpthreads, linked in statically), which rizuzov-explain's --jobs needs; the win32 one
# has none in GCC 12.
find_program(rizuzov_mingw_posix_cxx NAMES ${RIZUZOV_MINGW_TRIPLET}-g++-posix)
if(NOT rizuzov_mingw_posix_cxx)
  string(REPLACE "_" "-" rizuzov_mingw_package "${RIZUZOV_MINGW_TRIPLET}")
  string(REPLACE "-w64-mingw32" "" rizuzov_mingw_package "${rizuzov_mingw_package}")
  message(FATAL_ERROR "${RIZUZOV_MINGW_TRIPLET}-g++-posix not found "
                      "(Debian: g++-mingw-w64-${rizuzov_mingw_package}-posix)")
endif()
set(CMAKE_CXX_COMPILER "${rizuzov_mingw_posix_cxx}")
find_program(CMAKE_RC_COMPILER NAMES ${RIZUZOV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RIZUZOV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the PE header, so that two builds of the same sources are the same file.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
