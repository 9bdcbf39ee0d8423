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
target_link_libraries(httplib::httplib INTERFACE ws2_32)

# The HTTP client is WinHTTP's on Windows; the target the Linux build links
# for libcurl brings it.
add_library(CURL::libcurl INTERFACE IMPORTED)
target_link_libraries(CURL::libcurl INTERFACE winhttp)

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

# Sources (from the top of the tree) that the Windows build leaves out until
# they have a Windows form.
set(VANTREL_WINDOWS_PENDING
  corvane/http.cpp            # libcurl; WinHTTP's client to come
  corvane/config_test.cpp
  corvane/http_test.cpp
  tressle/ferrant/handler_test.cpp
  tressle/ferrant/transport_test.cpp
)

# The directories after corvane, tressle and frandle/walk.
macro(vantrel_windows_rest)
endmacro()
