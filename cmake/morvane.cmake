# morvane_batch_sources(TARGET SIZE SOURCES...): compiles the target's sources
# in batches of about SIZE files, one translation unit each (a unity build).
# Most of a file's compile time goes to the same standard library, JSON and
# GoogleTest templates, so a batch costs a fraction of its files compiled
# alone. Files are batched per folder (neighbours share most headers), and a
# file's batch follows from a hash of its path, so adding a file leaves the
# other batches as they are. Files of one batch share one translation unit:
# a file-local helper whose name clashes with another file's goes into a
# namespace named after its file. A file with compile options of its own is
# compiled alone.
function(morvane_batch_sources target size)
  if(NOT size GREATER 1)
    return()
  endif()
  set(sources ${ARGN})
  # Files per folder, under a name CMake variables can carry.
  foreach(src IN LISTS sources)
    get_filename_component(folder "${src}" DIRECTORY)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "${folder}" folder)
    math(EXPR files_in_${folder} "${files_in_${folder}} + 1")
  endforeach()
  foreach(src IN LISTS sources)
    get_source_file_property(own_options "${src}" COMPILE_OPTIONS)
    if(own_options)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    get_filename_component(folder "${src}" DIRECTORY)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "${folder}" folder)
    math(EXPR batches "(${files_in_${folder}} + ${size} - 1) / ${size}")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(MD5 hash "${rel}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR batch "0x${hash} % ${batches}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${folder}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

set(MORVANE_SOURCE_BATCH 6 CACHE STRING "Library source files compiled together in one translation unit, on average (1: each alone)")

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
    morvane_batch_sources(${name} ${MORVANE_SOURCE_BATCH} ${sources})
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
  # Every test case runs in a process of its own. Linked position-dependent,
  # a test program has no relative relocations to apply at start-up (about
  # 850,000 in a sanitizer build, a third of its start-up time).
  target_link_options(${name} PRIVATE -no-pie)
  morvane_batch_sources(${name} ${MORVANE_TEST_BATCH} ${sources})
  if(MORVANE_SANITIZE)
    # The code under test keeps its optimisation level; the tests' own code
    # (assertions, fixtures) compiles about 40% faster unoptimised, and the
    # sanitizers check it all the same.
    target_compile_options(${name} PRIVATE -O0)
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
