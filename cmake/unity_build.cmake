# tessaline_unity_build(<folder> [BATCH <n>])
# Compiles the C++ sources of every target under <folder> in batches of
# <n> (by default $TESSALINE_UNITY_BATCH), one unit per batch. A cold build's time goes mostly
# into code generation for the inline functions and templates that every unit
# of a target repeats (gtest, nlohmann::json, the standard library); a batch
# generates them once.
#
# CMake's own unity build names each source by its absolute path, which the
# compiler cache hashes, so a clone in another folder would miss every batch.
# Here a batch names its sources relative to the source root (on every
# target's include path), and reads the same from any clone.
#
# A batch is one unit: two of its files may not define the same name at file
# scope, anonymous namespace or static alike. Give such names their file's
# concern instead. Batches follow the sorted order of a target's sources, so
# a new file can move others into a batch with a clash: the build says which.
# A test file that speaks POSIX sockets beside the simulated Winsock cannot
# share a unit with either side (each side's constants are the other's
# macros): tessaline_unity_alone(<files>...) compiles it on its own in every
# target that lists it.
#
# A larger batch repeats that code generation less but rebuilds more on a
# change and, under sanitizers, needs more memory per job: the suites, which
# repeat the most (gtest and json in every file), take larger batches than the
# product (tests/CMakeLists.txt).
set(TESSALINE_UNITY_BATCH "8" CACHE STRING "C++ sources compiled as one unit; 0 compiles each on its own")

function(tessaline_unity_alone)
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY TESSALINE_UNITY_ALONE ${file})
  endforeach()
endfunction()

function(tessaline_unity_target target batch_size)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  # Imported targets have no sources of ours; targets built only on demand
  # (the fuzzers) keep theirs as they are.
  get_target_property(imported ${target} IMPORTED)
  get_target_property(on_demand ${target} EXCLUDE_FROM_ALL)
  if(imported OR on_demand)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(automoc ${target} AUTOMOC)
  get_property(alone GLOBAL PROPERTY TESSALINE_UNITY_ALONE)
  set(batchable)
  set(kept)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_sources)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE in_build)
    if(NOT path MATCHES "\\.cpp$" OR NOT in_sources OR in_build OR path IN_LIST alone)
      list(APPEND kept ${source})
      continue()
    endif()
    list(APPEND batchable ${path})
    # moc finds a class's header by its source's name; the header stays
    # listed for it once the source is compiled through its batch.
    string(REGEX REPLACE "\\.cpp$" ".h" header ${path})
    if(automoc AND EXISTS ${header})
      list(APPEND kept ${header})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batchable)
  set(index 0)
  set(batch 0)
  set(content "")
  set(units)
  foreach(path IN LISTS batchable)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR full "${index} % ${batch_size}")
    if(full EQUAL 0 OR index EQUAL count)
      set(unit ${binary_dir}/unity/${target}_${batch}.cpp)
      # Rewritten only when its list changes, so a configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
      list(APPEND units ${unit})
      set(content "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  # GCC warns of a class with a member of a file-local type only where the
  # class stands in an included file, as every source of a batch does.
  set_source_files_properties(${units} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS
    "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(tessaline_unity_build folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BATCH" "")
  if(NOT DEFINED arg_BATCH)
    set(arg_BATCH ${TESSALINE_UNITY_BATCH})
  endif()
  if(NOT arg_BATCH GREATER 0)
    return()
  endif()
  get_directory_property(targets DIRECTORY ${folder} BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    tessaline_unity_target(${target} ${arg_BATCH})
  endforeach()
  get_directory_property(children DIRECTORY ${folder} SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tessaline_unity_build(${child} BATCH ${arg_BATCH})
  endforeach()
endfunction()
