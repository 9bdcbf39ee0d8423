# The libraries of the Windows build (cross-built with mingw-w64, see
# cmake/mingw-w64.cmake), as the same targets the Linux build finds as
# installed packages. The header-only ones are the build machine's own
# Debian headers, each reached through a directory that holds only it, so
# that no other Linux header can be picked up; GoogleTest is built from
# Debian's sources; fmt is used header-only.

set(_hdr ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_hdr})
function(_vantrel_host_header name)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "/usr/include/${name} is missing: run scripts/setup windows")
  endif()
  file(CREATE_LINK /usr/include/${name} ${_hdr}/${name} SYMBOLIC)
endfunction()
foreach(_h IN ITEMS fmt nlohmann CLI)
  _vantrel_host_header(${_h})
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${_hdr})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_hdr})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_hdr})

# Sources that scripts/setup fetches from Debian's source packages.
set(VANTREL_WINDOWS_DEPS ${PROJECT_SOURCE_DIR}/build/windows-deps CACHE PATH
  "cpp-httplib's header and the SQLite amalgamation for the Windows build")
if(NOT EXISTS ${VANTREL_WINDOWS_DEPS}/httplib/httplib.h)
  message(FATAL_ERROR "${VANTREL_WINDOWS_DEPS} is incomplete: run scripts/setup windows")
endif()
add_library(httplib::httplib INTERFACE IMPORTED)
target_include_directories(httplib::httplib SYSTEM INTERFACE ${VANTREL_WINDOWS_DEPS}/httplib)
# Built with zlib, as Debian builds its library, so that a server inflates
# the gzip bodies the log sink sends.
target_compile_definitions(httplib::httplib INTERFACE CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(httplib::httplib INTERFACE ws2_32 ZLIB::ZLIB)

# SQLite from the amalgamation generated from Debian's sources, built into
# the store server as a static library with the options the store relies
# on: serialised threading (each connection is used by one thread at a
# time, several connections at once) and no extension loading.
if(NOT EXISTS ${VANTREL_WINDOWS_DEPS}/sqlite/sqlite3.c)
  message(FATAL_ERROR "${VANTREL_WINDOWS_DEPS} has no SQLite amalgamation: run scripts/setup windows")
endif()
add_library(vantrel_sqlite STATIC ${VANTREL_WINDOWS_DEPS}/sqlite/sqlite3.c)
target_include_directories(vantrel_sqlite SYSTEM PUBLIC ${VANTREL_WINDOWS_DEPS}/sqlite)
target_compile_definitions(vantrel_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_ENABLE_MATH_FUNCTIONS)
add_library(SQLite::SQLite3 ALIAS vantrel_sqlite)

# prometheus-cpp's core (the registry, its metric kinds and the text
# format) from the sources of Debian's package, built static; the export
# header its own build generates is written here with the static form.
set(_prom ${VANTREL_WINDOWS_DEPS}/prometheus-cpp/core)
if(NOT EXISTS ${_prom}/src/registry.cc)
  message(FATAL_ERROR "${VANTREL_WINDOWS_DEPS} has no prometheus-cpp sources: run scripts/setup windows")
endif()
file(GLOB_RECURSE _prom_srcs ${_prom}/src/*.cc)
add_library(vantrel_prometheus_core STATIC ${_prom_srcs})
set(_prom_gen ${CMAKE_BINARY_DIR}/prometheus-core-include)
file(WRITE ${_prom_gen}/prometheus/detail/core_export.h
  "#pragma once\n#define PROMETHEUS_CPP_CORE_EXPORT\n#define PROMETHEUS_CPP_CORE_NO_EXPORT\n"
  "#define PROMETHEUS_CPP_CORE_DEPRECATED __attribute__((__deprecated__))\n"
  "#define PROMETHEUS_CPP_CORE_DEPRECATED_EXPORT PROMETHEUS_CPP_CORE_DEPRECATED\n")
target_include_directories(vantrel_prometheus_core SYSTEM PUBLIC ${_prom}/include ${_prom_gen})
target_include_directories(vantrel_prometheus_core PRIVATE ${_prom}/src)
target_link_libraries(vantrel_prometheus_core PUBLIC Threads::Threads)
add_library(prometheus-cpp::core ALIAS vantrel_prometheus_core)

# The HTTP client is WinHTTP's on Windows; the target the Linux build links
# for libcurl brings it.
add_library(CURL::libcurl INTERFACE IMPORTED)
target_link_libraries(CURL::libcurl INTERFACE winhttp ws2_32)

# zlib (the log spool's gzip) from Debian's libz-mingw-w64-dev, the static
# archive, so that no zlib DLL is needed beside the programs.
find_library(VANTREL_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(VANTREL_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${VANTREL_ZLIB_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES ${VANTREL_ZLIB_INCLUDE})

# GoogleTest and GoogleMock from the sources of Debian's googletest package.
set(_gt /usr/src/googletest)
if(NOT EXISTS ${_gt}/googletest/src/gtest-all.cc)
  message(FATAL_ERROR "${_gt} is missing: run scripts/setup windows")
endif()
add_library(vantrel_gtest STATIC
  ${_gt}/googletest/src/gtest-all.cc ${_gt}/googlemock/src/gmock-all.cc)
target_include_directories(vantrel_gtest SYSTEM PUBLIC
  ${_gt}/googletest/include ${_gt}/googlemock/include)
target_include_directories(vantrel_gtest PRIVATE ${_gt}/googletest ${_gt}/googlemock)
target_link_libraries(vantrel_gtest PUBLIC Threads::Threads)
add_library(vantrel_gtest_main STATIC ${_gt}/googletest/src/gtest_main.cc)
target_link_libraries(vantrel_gtest_main PUBLIC vantrel_gtest)
add_library(GTest::gtest ALIAS vantrel_gtest)
add_library(GTest::gmock ALIAS vantrel_gtest)
add_library(GTest::gtest_main ALIAS vantrel_gtest_main)

# Every program targets Windows 10 and takes its text as UTF-8; the
# system's calls are the wide (UTF-16) ones.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# Tests are listed when ctest runs, not at build time, so that building
# starts no wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Sources (from the top of the tree) that the Windows build leaves out: the
# Linux-only ones, and those waiting for a Windows form.
set(VANTREL_WINDOWS_PENDING
  corvane/http.cpp            # libcurl's client, Linux's; http_win.cpp is Windows's
)

# The smoke tests of the two programs under wine (tests/windows): the store
# takes 127.0.0.1:8123 and the daemon 7789, which other programs of the
# machine may hold, hence a network namespace of their own
# (vantrel_port_test).
macro(vantrel_windows_rest)
  find_program(VANTREL_PYTHON3 python3 NO_CMAKE_FIND_ROOT_PATH)
  vantrel_port_test(NAME windows_smoke
    COMMAND ${VANTREL_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/windows/smoke_test.py
    ENVIRONMENT "VANTREL_WINE=${VANTREL_WINE};VANTREL_EXE=$<TARGET_FILE:vantrel>;VANTREL_STORE_EXE=$<TARGET_FILE:vantrel-store>"
    TIMEOUT 1200)
endmacro()
