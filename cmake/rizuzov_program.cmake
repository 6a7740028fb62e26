# rizuzov_add_program(<target> [DYNAMIC] <source>...)
#
# Adds an executable the way every program of the project is built: linked with rizuzov_core
# and the warnings; statically linked where the build asks for it (RIZUZOV_STATIC on Linux,
# static-pie when hardened; always on MinGW, with the UTF-16 entry point wmain); the
# verification point file copied beside it, where the program's lookup finds it first.
#
# DYNAMIC links the program dynamically whatever RIZUZOV_STATIC says. Only the test suite
# uses it, for runs that need the allocator of a shared C library (valgrind memcheck, the
# LD_PRELOAD failing allocator); never for a program that is shipped.
#
# Expects `rizuzov_point_file` (the point file to copy) from the top-level CMakeLists.txt.
function(rizuzov_add_program target)
  cmake_parse_arguments(PARSE_ARGV 1 program "DYNAMIC" "" "")
  if(NOT program_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rizuzov_add_program(${target}): no source files")
  endif()
  add_executable(${target} ${program_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE rizuzov_core rizuzov_warnings)
  if(MINGW)
    # wmain takes UTF-16 arguments. The runtime is linked in so that the .exe needs no DLL
    # beyond those every Windows has.
    target_compile_options(${target} PRIVATE -municode)
    target_link_options(${target} PRIVATE -municode -static -static-libgcc -static-libstdc++)
  elseif(RIZUZOV_STATIC AND NOT program_DYNAMIC)
    # One file, no shared library to load: most of a run on an ordinary flight is process
    # start, and loading libstdc++, libgcc_s and libm more than doubled it.
    if(rizuzov_static_pie)
      target_link_options(${target} PRIVATE -static-pie)
      set_target_properties(${target} PROPERTIES RIZUZOV_STATIC_PIE ON)
    else()
      target_link_options(${target} PRIVATE -static)
    endif()
  endif()

  # The copy is made when the program is linked, and the point file is one of the link's
  # inputs: editing it and rebuilding relinks the program and refreshes the copy.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${rizuzov_point_file}"
            "$<TARGET_FILE_DIR:${target}>/verification_point.hex"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${rizuzov_point_file}")
endfunction()
