# Turns every file under a directory into a C++ source of byte arrays, so
# the program carries the files in itself. Run as a build step:
#   cmake -DDIR=<directory> -DOUT=<file.cpp> -P embed.cmake
# The output defines vantrel::daemon::uiEmbedded (ui.h): one entry per file,
# named by its path below DIR with a leading "/", sorted by path. Files of
# any bytes and any number of files are embedded; the output is rewritten
# only when it changes, so an unchanged tree rebuilds nothing. CMake cannot
# carry a backslash or a semicolon in a file name: such a file fails the
# build with the name it could not open, never goes in under another name.
cmake_minimum_required(VERSION 3.25)

if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "embed.cmake: set DIR and OUT")
endif()
if(NOT EXISTS "${DIR}/index.html")
  message(FATAL_ERROR "embed.cmake: ${DIR}/index.html is missing: build the control panel page first")
endif()

file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT _files)

# Bytes as a brace list of hexadecimal literals, with one NUL
# more so that an empty file still makes a valid array.
function(_bytes_of hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _list "${hex}")
  set(${out} "${_list}0x00" PARENT_SCOPE)
endfunction()

set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_rel IN LISTS _files)
  file(READ "${DIR}/${_rel}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  _bytes_of("${_hex}" _data)

  string(HEX "/${_rel}" _name_hex)
  string(LENGTH "${_name_hex}" _name_len)
  math(EXPR _name_len "${_name_len} / 2")
  _bytes_of("${_name_hex}" _name)

  string(APPEND _arrays
    "const unsigned char kName${_i}[] = {\n    ${_name}};\n"
    "const unsigned char kData${_i}[] = {\n    ${_data}};\n")
  string(APPEND _entries
    "    {{reinterpret_cast<const char*>(kName${_i}), ${_name_len}},\n"
    "     {reinterpret_cast<const char*>(kData${_i}), ${_size}}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

file(WRITE "${OUT}.tmp"
  "// Generated from ui/dist by cmake/embed.cmake at build time; do not edit.\n"
  "#include \"internal/daemon/ui.h\"\n\n"
  "namespace vantrel::daemon {\n"
  "namespace {\n\n"
  "${_arrays}\n"
  "const uiFile kFiles[] = {\n"
  "${_entries}"
  "};\n\n"
  "}  // namespace\n\n"
  "std::span<const uiFile> uiEmbedded() { return kFiles; }\n\n"
  "}  // namespace vantrel::daemon\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
