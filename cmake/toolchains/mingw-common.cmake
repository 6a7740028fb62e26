# Compiler and search settings shared by the MinGW-w64 toolchain files; expects
# RIZUZOV_MINGW_TRIPLET. The win32-threads variant is preferred: the program has no threads,
# and that variant's runtime needs no libwinpthread.
foreach(variant win32 posix)
  find_program(rizuzov_mingw_cxx NAMES ${RIZUZOV_MINGW_TRIPLET}-g++-${variant})
endforeach()
if(NOT rizuzov_mingw_cxx)
  find_program(rizuzov_mingw_cxx NAMES ${RIZUZOV_MINGW_TRIPLET}-g++ REQUIRED)
endif()
set(CMAKE_CXX_COMPILER "${rizuzov_mingw_cxx}")
find_program(CMAKE_RC_COMPILER NAMES ${RIZUZOV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RIZUZOV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the PE header, so that two builds of the same sources are the same file.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
