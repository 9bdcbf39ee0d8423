# Helpers shared by every directory's CMakeLists.txt.

function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
  # g++ 12 at -O2/-O3 reports impossible overlaps inside std::string's own
  # concatenation (a known false positive of its restrict analysis); keep it
  # a warning so that optimised builds of correct code still pass.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
endfunction()

# vantrel_component(NAME GLOBS <patterns...> DEPS <targets...>): a static
# library of the *.cpp files of the current directory that match the patterns
# (tests *_test.cpp and fuzz targets *_fuzz.cpp excluded), and one test
# executable NAME_tests of every matching *_test.cpp, linked with the
# library: one link per library, not per test file (mingw-w64's static links
# are most of the Windows build). Test names stay Suite.Case, so a test file
# of a library must not reuse another's test names. Sources are globbed so a
# new file per concern needs no edit here.
function(vantrel_component name)
  cmake_parse_arguments(arg "" "" "GLOBS;DEPS" ${ARGN})
  set(_srcs "")
  set(_tests "")
  foreach(pat IN LISTS arg_GLOBS)
    file(GLOB _found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pat}.cpp)
    list(APPEND _srcs ${_found})
  endforeach()
  list(REMOVE_DUPLICATES _srcs)
  # Platform files: *_posix and *_linux on Linux, *_win on Windows, where the
  # files not ported yet (VANTREL_WINDOWS_PENDING) are left out as well.
  if(WIN32)
    list(FILTER _srcs EXCLUDE REGEX "_(posix|linux)(_test)?\\.cpp$")
    foreach(f IN LISTS VANTREL_WINDOWS_PENDING)
      list(REMOVE_ITEM _srcs ${PROJECT_SOURCE_DIR}/${f})
    endforeach()
  else()
    list(FILTER _srcs EXCLUDE REGEX "_win(_test)?\\.cpp$")
  endif()
  foreach(f IN LISTS _srcs)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    endif()
  endforeach()
  list(FILTER _srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
    vantrel_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()
  if(_tests)
    vantrel_test_program(${name}_tests LIBS ${name} SOURCES ${_tests})
  endif()
endfunction()

# vantrel_test_program(NAME LIBS <targets...> SOURCES <files...>): one
# GoogleTest program of the test files, its cases registered with ctest by
# name.
function(vantrel_test_program exe)
  cmake_parse_arguments(arg "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${exe} ${arg_SOURCES})
  target_link_libraries(${exe} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vantrel_warnings(${exe})
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vantrel_library(NAME DEPS...): every *.cpp of the directory as one component.
function(vantrel_library name)
  vantrel_component(${name} GLOBS "*" DEPS ${ARGN})
endfunction()

# vantrel_port_test(NAME COMMAND <args...> [WORKING_DIRECTORY dir]
#                   [TIMEOUT s] [ENVIRONMENT <NAME=value...>]): a test that
# listens on the fixed ports 127.0.0.1:8123 (the store: the base URL built
# into the daemon) and 7789 (the panel's default). Where this build can make
# network namespaces (as root), each such test runs in one of its own with
# its loopback up, so that they run side by side; elsewhere they take the
# lock store_port_8123 and run one at a time.
find_program(VANTREL_UNSHARE unshare NO_CMAKE_FIND_ROOT_PATH)
if(NOT DEFINED VANTREL_NETNS)
  set(VANTREL_NETNS OFF)
  if(VANTREL_UNSHARE)
    execute_process(COMMAND ${VANTREL_UNSHARE} --net -- sh -c "ip link set lo up"
      RESULT_VARIABLE _netns_rc OUTPUT_QUIET ERROR_QUIET)
    if(_netns_rc EQUAL 0)
      set(VANTREL_NETNS ON)
    endif()
  endif()
  set(VANTREL_NETNS ${VANTREL_NETNS} CACHE BOOL
    "port tests in network namespaces of their own (found: can this build make them)")
endif()
function(vantrel_port_test)
  cmake_parse_arguments(arg "" "NAME;WORKING_DIRECTORY;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  set(_cmd ${arg_COMMAND})
  if(VANTREL_NETNS)
    set(_cmd ${VANTREL_UNSHARE} --net -- sh -c "ip link set lo up && exec \"$@\"" sh ${_cmd})
  endif()
  if(arg_WORKING_DIRECTORY)
    add_test(NAME ${arg_NAME} COMMAND ${_cmd} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  else()
    add_test(NAME ${arg_NAME} COMMAND ${_cmd})
  endif()
  # COST: started before the unit tests, which are short, so that the long
  # ones do not come last on a fresh build with no times of earlier runs.
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${arg_ENVIRONMENT}"
    COST 100)
  if(NOT VANTREL_NETNS)
    set_tests_properties(${arg_NAME} PROPERTIES RESOURCE_LOCK store_port_8123)
  endif()
endfunction()
