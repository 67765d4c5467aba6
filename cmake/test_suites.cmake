# One ctest entry per gtest suite of a test binary, named <prefix><Suite> and run with
# --gtest_filter=<Suite>.*: ctest -j spreads the suites over the machine, while the cases of
# one suite share a process (and whatever server it started). The suites are listed when ctest
# starts and listed again only after the binary or this configuration changed, so that a clean
# build folder needs nothing but the built binary.
#
#   tarvo_add_test_suites(<target> [PREFIX <prefix>] [FILTER <gtest filter>]
#                         [PROPERTIES <name> <value> ...])
#
# FILTER picks suites by the gtest filter syntax (patterns match "Suite.Case"); PROPERTIES are
# set on every entry of the call.

set(_tarvo_suites_script "${CMAKE_CURRENT_LIST_FILE}")

# Run by ctest: writes the entries of one binary into out.
function(tarvo_write_suites exe filter prefix props out)
  if(NOT EXISTS "${exe}")
    file(WRITE "${out}" "add_test([==[${prefix}NOT_BUILT]==] [==[${exe}]==])\n")
    return()
  endif()
  set(args --gtest_list_tests)
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${exe}" ${args} OUTPUT_VARIABLE listing RESULT_VARIABLE rc
                  TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${exe} failed (${rc}):\n${listing}")
  endif()
  # Suite lines start in the first column and end in "."; case lines are indented.
  string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_/]*\\." suites "${listing}")
  set(text "")
  foreach(suite IN LISTS suites)
    string(STRIP "${suite}" suite)
    string(REGEX REPLACE "\\.$" "" suite "${suite}")
    string(APPEND text "add_test([==[${prefix}${suite}]==] [==[${exe}]==] "
                       "[==[--gtest_filter=${suite}.*]==])\n")
    if(props)
      string(APPEND text "set_tests_properties([==[${prefix}${suite}]==] PROPERTIES")
      foreach(p IN LISTS props)
        string(APPEND text " [==[${p}]==]")
      endforeach()
      string(APPEND text ")\n")
    endif()
  endforeach()
  file(WRITE "${out}" "${text}")
endfunction()

function(tarvo_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;FILTER" "PROPERTIES")
  get_property(count TARGET ${target} PROPERTY TARVO_SUITE_CALLS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY TARVO_SUITE_CALLS ${count})

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${count}")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(_exe [==[$<TARGET_FILE:${target}>]==])
set(_out [==[${base}_tests.cmake]==])
if(NOT EXISTS \"\${_out}\" OR \"\${_exe}\" IS_NEWER_THAN \"\${_out}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${_out}\")
  include([==[${_tarvo_suites_script}]==])
  tarvo_write_suites(\"\${_exe}\" [==[${arg_FILTER}]==] [==[${arg_PREFIX}]==]
                     [==[${arg_PROPERTIES}]==] \"\${_out}\")
endif()
include(\"\${_out}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
