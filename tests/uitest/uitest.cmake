# tessaline_ui_suite(<name> SOURCES <files>... [LINK <targets>...] [MAIN <target>]
#                    [LABEL <label>] [LABELS <label>...] [WAITS <gtest filter>])
# A window suite on the harness: its own executable with the harness's main
# (or MAIN's), its tests discovered into CTest under its labels (default
# "ui"), and listed for scripts/screenshots.sh, which renders the screenshots
# it registers. ctest -L takes a regular expression, so "ui_threads" is run by
# -L ui and by -L threads. Discovered tests take one label only: the first
# goes with them, the others are the labels of the suite's folder, which CTest
# gives every test in it, so a suite of several labels has a folder alone.
# WAITS names the suite's tests that mostly wait (tests/CMakeLists.txt): they
# carry the first label with "_waits" after it.
function(tessaline_ui_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAIN;LABEL;WAITS" "SOURCES;LINK;LABELS")
  add_executable(${name} ${arg_SOURCES})
  if(NOT arg_MAIN)
    set(arg_MAIN tessaline_uitest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_MAIN} tessaline_uitest ${arg_LINK})
  set(labels ${arg_LABEL} ${arg_LABELS})
  if(NOT labels)
    set(labels ui)
  endif()
  list(POP_FRONT labels first)
  if(labels)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${labels})
  endif()
  include(GoogleTest)
  if(arg_WAITS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${arg_WAITS}" PROPERTIES LABELS ${first}_waits)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${arg_WAITS}" PROPERTIES LABELS ${first})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${first})
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/screenshot-suites/${name}.txt
    CONTENT "$<TARGET_FILE:${name}>\n")
endfunction()
