# Runs rizuzov once under valgrind memcheck and checks the result line, the status, and that
# valgrind saw no error and no leak of any kind.
#
# cmake -DVALGRIND=<valgrind> -DRIZUZOV=<rizuzov> "-DARGUMENTS=<a;b>" -DEXPECT=<number>
#       -P memcheck_run.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required VALGRIND RIZUZOV EXPECT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is required")
  endif()
endforeach()

set(lines_1 "RIZUZOV:PASSED,1")
set(lines_2 "RIZUZOV::FAILED,2")
set(lines_100 "RIZUZOV:ERROR,100")
set(lines_101 "RIZUZOV:ERROR,101")
set(lines_200 "RIZUZOV:ERROR,200")

# 99 is no verdict, so a valgrind finding cannot pass for one.
execute_process(
  COMMAND "${VALGRIND}" -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all
          --errors-for-leak-kinds=all "${RIZUZOV}" ${ARGUMENTS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)

set(problems "")
if(NOT status STREQUAL EXPECT)
  string(APPEND problems "status ${status}, expected ${EXPECT}\n")
endif()
if(NOT out STREQUAL "${lines_${EXPECT}}\n")
  string(APPEND problems "standard output '${out}', expected '${lines_${EXPECT}}' and a newline\n")
endif()
if(NOT err STREQUAL "")
  string(APPEND problems "valgrind or the program wrote to standard error:\n${err}\n")
endif()
if(problems)
  message(FATAL_ERROR "rizuzov ${ARGUMENTS}:\n${problems}")
endif()
