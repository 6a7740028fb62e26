# The installed manual pages say where their own build looks for the verification point: a
# package's programs look in the sysconfdir only, a build tree or an archive beside the
# executable first, a Windows build beside it only. The pages in man/ mark those passages
# (".\" NAME begin" ... ".\" NAME end"); rizuzov_write_man_page writes a copy with each marked
# passage replaced by this build's.
#
# Also a script, for the tests: cmake -DSOURCE=<page> -DOUTPUT=<file> -DBESIDE=ON|OFF
#   -DWINDOWS=ON|OFF -DSYSCONFDIR=<dir> -P cmake/rizuzov_man_pages.cmake

# The passage NAME of the pages for a build that looks beside the executable (BESIDE), is
# for Windows (WINDOWS; only beside the executable there) and has the point file POINT.
function(rizuzov_point_passage name beside windows point out_var)
  string(REPLACE "-" "\\-" point "${point}")
  if(windows)
    set(place beside)
  elseif(beside)
    set(place both)
  else()
    set(place sysconfdir)
  endif()
  set(rizuzov_passage_point-lookup_beside
      "The file is looked for beside the running executable only (there is no system-wide\nplace on Windows).\n")
  set(rizuzov_passage_point-lookup_both
      "The file is looked for in two places, and the first that exists is the one\nread (a symbolic link counts as existing even when its target does not: a\nbroken link ends the lookup there):\n.IP 1. 3\nbeside the running executable;\n.IP 2. 3\n.IR ${point} .\n")
  set(rizuzov_passage_point-lookup_sysconfdir
      "The file is looked for in one place only,\n.IR ${point} ,\nnot in the directory of the running executable, which is shared with other\nprograms (a symbolic link there counts as existing even when its target does\nnot).\n")
  set(rizuzov_passage_point-files_beside
      ".TP\n.I verification_point.hex\nbeside the executable: the verification point, the only place looked at.\n")
  set(rizuzov_passage_point-files_both
      ".TP\n.I verification_point.hex\nbeside the executable: the verification point, looked for first.\n.TP\n.I ${point}\nthe verification point when there is none beside the executable.\n")
  set(rizuzov_passage_point-files_sysconfdir
      ".TP\n.I ${point}\nthe verification point, the only place looked at.\n")
  set(rizuzov_passage_explain-files_beside
      ".TP\n.I verification_point.hex\nLooked for as\n.BR rizuzov (1)\ndoes: beside the executable only.\n")
  set(rizuzov_passage_explain-files_both
      ".TP\n.I verification_point.hex\nLooked for as\n.BR rizuzov (1)\ndoes: beside the executable, then as\n.IR ${point} .\n")
  set(rizuzov_passage_explain-files_sysconfdir
      ".TP\n.I ${point}\nThe verification point, looked for as\n.BR rizuzov (1)\ndoes: there only.\n")
  if(NOT DEFINED rizuzov_passage_${name}_${place})
    message(FATAL_ERROR "no passage ${name} for the manual pages")
  endif()
  set(${out_var} "${rizuzov_passage_${name}_${place}}" PARENT_SCOPE)
endfunction()

function(rizuzov_write_man_page source output beside windows sysconfdir)
  file(READ "${source}" page)
  set(point "${sysconfdir}/rizuzov/verification_point.hex")
  set(written "")
  # At most a few passages a page: a bound instead of while(TRUE), which script mode refuses.
  foreach(rizuzov_passage_index RANGE 16)
    string(REGEX MATCH "\n\\.\\\\\" ([a-z-]+) begin[^\n]*\n" begin "${page}")
    if(begin STREQUAL "")
      break()
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(FIND "${page}" "${begin}" at)
    set(end_marker "\n.\\\" ${name} end\n")
    string(FIND "${page}" "${end_marker}" end)
    if(end LESS at)
      message(FATAL_ERROR "${source}: passage ${name} has no end")
    endif()
    string(LENGTH "${end_marker}" end_length)
    math(EXPR cut "${end} + ${end_length}")
    string(SUBSTRING "${page}" 0 ${at} before)
    string(SUBSTRING "${page}" ${cut} -1 page)
    rizuzov_point_passage(${name} "${beside}" "${windows}" "${point}" passage)
    string(APPEND written "${before}\n${passage}")
  endforeach()
  file(WRITE "${output}" "${written}${page}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  rizuzov_write_man_page("${SOURCE}" "${OUTPUT}" "${BESIDE}" "${WINDOWS}" "${SYSCONFDIR}")
endif()
