# Registers the end-to-end fixtures shared by the robustness tests and the valgrind memcheck
# runs over them (label `valgrind`; only when valgrind is installed, skipped with the reason
# otherwise, never with sanitizers or under an emulator). memcheck runs the dynamically linked test build of the executable
# (${rizuzov_dynamic_target}): valgrind sees the heap only through a shared C library.
set(rizuzov_robustness_fixtures "${CMAKE_CURRENT_BINARY_DIR}/robustness_fixtures")
add_test(NAME robustness_fixtures
         COMMAND ${CMAKE_COMMAND} -DSIGN_FIXTURE=$<TARGET_FILE:sign_fixture>
                 -DEMULATOR=${rizuzov_emulator}
                 -DFOLDER=${rizuzov_robustness_fixtures}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/memcheck_fixtures.cmake)
set_tests_properties(robustness_fixtures PROPERTIES FIXTURES_SETUP robustness_fixtures)

if(rizuzov_valgrind_skipped)
  add_test(NAME memcheck COMMAND ${CMAKE_COMMAND} -E echo
           "skipped: ${rizuzov_valgrind_skipped}")
  set_tests_properties(memcheck PROPERTIES SKIP_REGULAR_EXPRESSION "skipped:" LABELS valgrind)
elseif(rizuzov_valgrind)
  function(add_memcheck_test name expect)
    add_test(NAME memcheck.${name}
             COMMAND ${CMAKE_COMMAND} -DVALGRIND=${rizuzov_valgrind}
                     -DRIZUZOV=$<TARGET_FILE:${rizuzov_dynamic_target}>
                     "-DARGUMENTS=${ARGN}" -DEXPECT=${expect}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/memcheck_run.cmake)
    set_tests_properties(memcheck.${name} PROPERTIES
                         LABELS valgrind FIXTURES_REQUIRED robustness_fixtures)
  endfunction()
  set(memcheck_folder "${rizuzov_robustness_fixtures}")
  add_memcheck_test(genuine 1 "${memcheck_folder}/genuine.igc")
  add_memcheck_test(doctored 2 "${memcheck_folder}/doctored.igc")
  add_memcheck_test(b_after_g 2 "${memcheck_folder}/b_after_g.igc")
  add_memcheck_test(wrong_manufacturer 101 "${memcheck_folder}/wrong_manufacturer.igc")
  add_memcheck_test(unsigned 2 "${memcheck_folder}/unsigned.igc")
  add_memcheck_test(empty 2 "${memcheck_folder}/empty.igc")
  add_memcheck_test(missing_file 100 "${memcheck_folder}/no-such-file.igc")
  add_memcheck_test(folder 100 "${memcheck_folder}")
  add_memcheck_test(no_arguments 100)
  add_memcheck_test(two_arguments 100 "${memcheck_folder}/genuine.igc" "${memcheck_folder}/genuine.igc")
else()
  rizuzov_skipped_test(memcheck "valgrind is not installed (Debian: valgrind)")
  set_tests_properties(memcheck PROPERTIES LABELS valgrind)
endif()
