# morvane_library(NAME DIR...): a static library of every .cpp below the given
# source folders (an interface library while a folder is still empty).
function(morvane_library name)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    set(${name}_KIND PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    set(${name}_KIND INTERFACE PARENT_SCOPE)
  endif()
endfunction()

set(MORVANE_TEST_BATCH 8 CACHE STRING "Test files compiled together in one translation unit, on average (1: each alone)")

# morvane_test(NAME DIR LIBS...): one GoogleTest binary of every .cpp below
# tests/DIR, registered with ctest case by case.
function(morvane_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Test files are compiled in batches of about MORVANE_TEST_BATCH (a unity
  # build): each file spends most of its compile time in the same GoogleTest
  # and JSON templates, so a batch costs about a third of its files compiled
  # alone. A file's batch follows from a hash of its name, so adding a file
  # leaves the other batches as they are. Files of one batch share one
  # translation unit: a helper whose name clashes with another file's goes
  # into a namespace named after its file.
  if(MORVANE_TEST_BATCH GREATER 1)
    list(LENGTH sources count)
    math(EXPR batches "(${count} + ${MORVANE_TEST_BATCH} - 1) / ${MORVANE_TEST_BATCH}")
    foreach(src IN LISTS sources)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
      string(MD5 hash "${rel}")
      string(SUBSTRING "${hash}" 0 6 hash)
      math(EXPR batch "0x${hash} % ${batches}")
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${name}_${batch}")
    endforeach()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
  target_compile_definitions(${name} PRIVATE
    MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # HF_ENDPOINT on a closed loopback port: a test that reaches a model
  # download by accident fails at once instead of fetching real models from
  # the internet into the user's cache. Tests that need a hub set their own.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "HF_ENDPOINT=set:http://127.0.0.1:9")
endfunction()
