# tessaline_ui_suite(<name> SOURCES <files>... [LINK <targets>...] [MAIN <target>] [LABEL <label>])
# A window suite on the harness: its own executable with the harness's main
# (or MAIN's), its tests discovered into CTest under the label (default
# "ui"; one only, as discovered tests take no list: ctest -L takes a regular
# expression, so "ui_threads" is run by -L ui and by -L threads), and listed for
# scripts/screenshots.sh, which renders the screenshots it registers.
function(tessaline_ui_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAIN;LABEL" "SOURCES;LINK")
  add_executable(${name} ${arg_SOURCES})
  if(NOT arg_MAIN)
    set(arg_MAIN tessaline_uitest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_MAIN} tessaline_uitest ${arg_LINK})
  if(NOT arg_LABEL)
    set(arg_LABEL ui)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${arg_LABEL})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/screenshot-suites/${name}.txt
    CONTENT "$<TARGET_FILE:${name}>\n")
endfunction()
