# tessaline_test_optimization(<folder>)
# The suites' own code is built without optimization: it sets up fixtures and
# checks answers, while the product and the testbed it drives keep the build's
# level. Optimizing the suites' units was more than half of a cold build, and
# under the sanitizers more still. Benchmarks and fuzzers measure or search
# through their own code, so they keep the build's level too; under a
# sanitizer a benchmark would measure the sanitizer, and is not built.
set(TESSALINE_TEST_OPTIMIZATION "-O0" CACHE STRING
    "Optimization of the suites' own code; empty keeps the build's level")

function(tessaline_test_optimization folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|MODULE_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    if(target MATCHES "bench")
      if(TESSALINE_SANITIZE)
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
    elseif(NOT target MATCHES "fuzz" AND NOT TESSALINE_TEST_OPTIMIZATION STREQUAL "")
      target_compile_options(${target} PRIVATE ${TESSALINE_TEST_OPTIMIZATION})
    endif()
  endforeach()
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tessaline_test_optimization(${child})
  endforeach()
endfunction()
