# Installs the build into a scratch DESTDIR and checks what lands there: the programs, their
# manual pages, rizuzov-explain's shell completion and JSON schema always; the verification
# point only when the build names one (RIZUZOV_VERIFICATION_POINT_FILE), never the demo point;
# rizuzov-server and its page when the build has it.
#
# cmake -DBUILD_DIR=<build> -DSCRATCH=<directory> -DPOINT_NAMED=<ON|OFF> [-DSERVER=<ON|OFF>]
#       -P install_contents.cmake
foreach(variable BUILD_DIR SCRATCH POINT_NAMED)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${SCRATCH}"
                        ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed RELATIVE "${SCRATCH}" "${SCRATCH}/*")
set(problems "")
set(expected_files bin/rizuzov bin/rizuzov-explain share/man/man1/rizuzov.1
                   share/man/man1/rizuzov-explain.1
                   share/bash-completion/completions/rizuzov-explain
                   share/zsh/site-functions/_rizuzov-explain
                   share/rizuzov/rizuzov-explain.schema.json)
if(SERVER)
  list(APPEND expected_files sbin/rizuzov-server share/man/man8/rizuzov-server.8)
endif()
foreach(expected IN LISTS expected_files)
  set(found FALSE)
  foreach(path IN LISTS installed)
    if(path MATCHES "/${expected}$")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    string(APPEND problems "not installed: ${expected}\n")
  endif()
endforeach()

set(points ${installed})
list(FILTER points INCLUDE REGEX "verification_point")
list(LENGTH points point_count)
if(POINT_NAMED AND NOT point_count EQUAL 1)
  string(APPEND problems "the named point is not installed once: ${points}\n")
elseif(NOT POINT_NAMED AND NOT point_count EQUAL 0)
  string(APPEND problems "a point is installed although none was named: ${points}\n")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
if(problems)
  message(FATAL_ERROR "${problems}installed:\n${installed}")
endif()
