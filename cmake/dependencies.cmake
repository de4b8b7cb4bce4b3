# Third-party libraries: Debian packages, plus headers and libraries unpacked
# from npm tarballs into .deps/ by scripts/setup-deps.
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# BLAKE3: the official C sources that Debian ships with its Rust crate.
file(GLOB MORVANE_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT MORVANE_BLAKE3_DIRS)
list(GET MORVANE_BLAKE3_DIRS -1 MORVANE_BLAKE3_DIR)
if(NOT EXISTS "${MORVANE_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup-deps")
endif()
add_library(morvane_blake3 STATIC
  ${MORVANE_BLAKE3_DIR}/blake3.c
  ${MORVANE_BLAKE3_DIR}/blake3_dispatch.c
  ${MORVANE_BLAKE3_DIR}/blake3_portable.c
  ${MORVANE_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${MORVANE_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${MORVANE_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${MORVANE_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(morvane_blake3 SYSTEM PUBLIC ${MORVANE_BLAKE3_DIR})
set_target_properties(morvane_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Asio (with its TLS part) and Beast in their separate-compilation mode: their
# implementation is compiled once, in one generated file, instead of inline in
# every file that includes them. Every includer must see the same switches, so
# they travel with this target; link it instead of Boost::boost.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/asio_beast.cpp" CONTENT [[
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
]])
add_library(morvane_asio STATIC "${CMAKE_BINARY_DIR}/generated/asio_beast.cpp")
target_compile_definitions(morvane_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(morvane_asio PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# Boost's own assertions check the internal states of Beast's parser and of
# Asio, which client bytes reach directly: a wrong one ends the whole server
# (Boost 1.81 has one on a cut-short chunked body), while the code after each
# handles the case. Release builds leave them out; checking builds
# (sanitizers, fuzzing, Debug) keep them, so that a fuzzer finds any input
# that reaches one, and the server never relies on either. Public, so the
# compiled library and everything using it agree.
if(NOT MORVANE_SANITIZE AND NOT MORVANE_FUZZ)
  target_compile_definitions(morvane_asio PUBLIC
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:BOOST_DISABLE_ASSERTS>)
endif()

# USearch: header-only.
set(MORVANE_USEARCH_INCLUDE "${MORVANE_DEPS_DIR}/node_modules/usearch/include")
if(NOT EXISTS "${MORVANE_USEARCH_INCLUDE}/usearch/index_dense.hpp")
  message(FATAL_ERROR "USearch headers not found in ${MORVANE_USEARCH_INCLUDE}; run scripts/setup-deps")
endif()
add_library(morvane_usearch INTERFACE)
target_include_directories(morvane_usearch SYSTEM INTERFACE ${MORVANE_USEARCH_INCLUDE})

# ONNX Runtime: never linked; loaded with dlopen at run time. The path found at
# build time is tried first, then the system's search path.
set(MORVANE_ORT_LIBRARY
  "${MORVANE_DEPS_DIR}/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1"
  CACHE FILEPATH "ONNX Runtime shared library tried first at run time")
