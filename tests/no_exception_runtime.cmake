# Checks that a program links none of the C++ runtime's exception support. Nothing in it
# throws, but a function-local static's guard (__cxa_guard_acquire) or a cleanup's personality
# routine pulls that support in, and a static program then pays its relocations, its
# emergency pool and its pages at every start.
#
# cmake -DNM=<nm> -DPROGRAM=<executable> -P no_exception_runtime.cmake
foreach(variable NM PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND "${NM}" "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE symbols
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${PROGRAM} failed (${status}): ${errors}")
endif()
set(found "")
foreach(symbol __cxa_guard_acquire __gxx_personality_v0 __cxa_allocate_exception __cxa_demangle)
  if(symbols MATCHES "[ \n]${symbol}\n")
    list(APPEND found ${symbol})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} links the C++ exception runtime: ${found}")
endif()
