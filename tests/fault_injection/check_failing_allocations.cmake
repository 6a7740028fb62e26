# Runs rizuzov on one file once per heap allocation it makes, with that allocation failing,
# and checks each run: one result line, its status, nothing on standard error, no crash, no
# leak (under valgrind), and never a verdict the file does not deserve.
#
# cmake -DRIZUZOV=<rizuzov> -DLIBRARY=<libfailing_malloc.so> -DFILE=<fixture> -DWORK=<folder>
#       [-DVALGRIND=<valgrind> | -DEMULATOR=<qemu|-cpu|max|...>] -P check_failing_allocations.cmake
#
# RIZUZOV must be dynamically linked: the failing allocator is preloaded. EMULATOR is a
# qemu-user command (words separated by '|') for a cross build; the preload is then passed
# with qemu's -E, so that it reaches the emulated program and not qemu itself.
cmake_minimum_required(VERSION 3.25)
foreach(required RIZUZOV LIBRARY FILE WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is required")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")
set(log "${WORK}/failed_allocation.log")

set(line_1 "RIZUZOV:PASSED,1")
set(line_2 "RIZUZOV::FAILED,2")
set(line_100 "RIZUZOV:ERROR,100")
set(line_101 "RIZUZOV:ERROR,101")
set(line_200 "RIZUZOV:ERROR,200")

set(launcher "")
set(preload LD_PRELOAD=${LIBRARY})
if(EMULATOR)
  string(REPLACE "|" ";" launcher "${EMULATOR}")
  list(APPEND launcher -E "${preload}")
  set(preload "")
elseif(VALGRIND)
  # valgrind replaces malloc in every object that defines it unless told to leave the
  # preloaded one alone; the real calls behind it are still tracked. 99 is no verdict.
  set(launcher "${VALGRIND}" -q --error-exitcode=99 --leak-check=full
      --errors-for-leak-kinds=definite,indirect --soname-synonyms=somalloc=nouserintercepts)
endif()

# One run; `k` 0 fails nothing. Sets status, out, err and failed (whether call k came).
macro(run_with_failing k)
  file(REMOVE "${log}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${preload} RIZUZOV_FAIL_PROGRAM=rizuzov
            RIZUZOV_FAIL_ALLOCATION=${k} RIZUZOV_FAILED_ALLOCATION_LOG=${log}
            ${launcher} "${RIZUZOV}" "${FILE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(failed FALSE)
  if(EXISTS "${log}")
    set(failed TRUE)
  endif()
endmacro()

# The run without a failure gives the file's own verdict.
run_with_failing(0)
if(NOT status MATCHES "^(1|2|101)$" OR NOT out STREQUAL "${line_${status}}\n"
   OR NOT err STREQUAL "")
  message(FATAL_ERROR "run without failure: status ${status}, output '${out}', error '${err}'")
endif()
set(deserved ${status})

# A failed allocation may turn that verdict into an error (200 for the validator's own
# blocks, 100 where the C library cannot open a file), never into another verdict.
set(problems "")
set(outcomes "")
set(k 1)
while(TRUE)
  run_with_failing(${k})
  if(NOT failed)
    break()
  endif()
  list(APPEND outcomes "${k}:${status}")
  if(NOT status MATCHES "^(${deserved}|100|200)$")
    string(APPEND problems "allocation ${k}: status ${status}, expected ${deserved}, 100 or 200\n")
  elseif(NOT out STREQUAL "${line_${status}}\n")
    string(APPEND problems "allocation ${k}: status ${status} with output '${out}'\n")
  endif()
  if(NOT err STREQUAL "")
    string(APPEND problems "allocation ${k}: standard error:\n${err}\n")
  endif()
  math(EXPR k "${k} + 1")
  if(k GREATER 1000)
    string(APPEND problems "still allocating after 1000 calls\n")
    break()
  endif()
endwhile()
math(EXPR allocations "${k} - 1")

if(NOT "${outcomes}" MATCHES ":200")
  string(APPEND problems "no failed allocation gave ERROR,200: the validator's own blocks were "
                         "never refused, or their failure goes unreported\n")
endif()
string(REPLACE ";" " " outcomes "${outcomes}")
set(checked "without leak check (no valgrind)")
if(VALGRIND)
  set(checked "under valgrind memcheck")
endif()
message(STATUS "${FILE}: verdict ${deserved}, ${allocations} allocations failed in turn "
               "${checked}; allocation:status ${outcomes}")
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
