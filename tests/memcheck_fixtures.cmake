# Writes the end-to-end fixtures that the memcheck and failing-allocation runs share.
#
# cmake -DSIGN_FIXTURE=<sign_fixture> -DFOLDER=<folder> [-DEMULATOR=<a|b|c>]
#       -P memcheck_fixtures.cmake
# EMULATOR: the emulator command of a cross build, its words separated by '|'.
# Files: unsigned.igc (no security record), genuine.igc (signed for the demo point with
# OpenSSL), doctored.igc (one B record digit changed after signing), b_after_g.igc (a fix
# appended after the security record), wrong_manufacturer.igc (signed, A record of another
# maker), empty.igc.
cmake_minimum_required(VERSION 3.25)
if(NOT SIGN_FIXTURE OR NOT FOLDER)
  message(FATAL_ERROR "SIGN_FIXTURE and FOLDER are required")
endif()
file(MAKE_DIRECTORY "${FOLDER}")
string(REPLACE "|" ";" emulator "${EMULATOR}")

set(flight
  "AKZM001 KZM RECORDER\r\n"
  "HFDTE150717\r\n"
  "HFPLTPILOTINCHARGE:Test Pilot\r\n"
  "HFGTYGLIDERTYPE:LS 4\r\n"
  "HOSITSITE:Somewhere\r\n"
  "LKZMNOTE not signed\r\n"
  "I013638FXA\r\n"
  "B1101355206343N00006198WA0058700558000\r\n"
  "B1101455206259N00006295WA0059300556000\r\n")
string(JOIN "" flight ${flight})
string(REPLACE "AKZM001" "AXYZ001" foreign_flight "${flight}")

file(WRITE "${FOLDER}/unsigned.igc" "${flight}")
file(WRITE "${FOLDER}/foreign.in" "${foreign_flight}")
file(WRITE "${FOLDER}/empty.igc" "")

function(sign input output)
  execute_process(COMMAND ${emulator} "${SIGN_FIXTURE}" "${FOLDER}/${input}" "${FOLDER}/${output}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "sign_fixture failed on ${input}: ${status}")
  endif()
endfunction()
sign(unsigned.igc genuine.igc)
sign(foreign.in wrong_manufacturer.igc)

file(READ "${FOLDER}/genuine.igc" genuine)
string(REPLACE "B1101455206259N" "B1101455206258N" doctored "${genuine}")
if(doctored STREQUAL genuine)
  message(FATAL_ERROR "the doctored fixture did not change")
endif()
file(WRITE "${FOLDER}/doctored.igc" "${doctored}")
file(WRITE "${FOLDER}/b_after_g.igc" "${genuine}B1101555206175N00006392WA0059900554000\r\n")
