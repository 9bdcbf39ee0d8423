# Installation and the Debian package: `cmake --install` (GNUInstallDirs, so
# --prefix and DESTDIR work) and `cpack -G DEB` from a configured build.
#
# Installed: vantrel and vantrel-store; the helper that writes a first .env
# (libexec/vantrel/vantrel-env-init); the manual pages vantrel(1) and
# vantrel-store(1) and the bash, zsh and fish completions, all made at build
# time by the programs themselves; two pairs of systemd units (system and
# user); and under the documentation directory an example .env, the
# ClickHouse setup (deploy/clickhouse), the Prometheus alert rules
# (deploy/prometheus) and the package's copyright and changelog. Tests and
# test programs are not installed.
include(GNUInstallDirs)

# The version is the build stamp set in internal/ ("v0.1.2"), without its v.
get_directory_property(_vantrel_stamp DIRECTORY internal DEFINITION VANTREL_VERSION)
get_directory_property(_vantrel_vcs_time DIRECTORY internal DEFINITION VANTREL_VCS_TIME)
string(REGEX REPLACE "^v" "" VANTREL_PACKAGE_VERSION "${_vantrel_stamp}")
if(NOT VANTREL_PACKAGE_VERSION MATCHES "^[0-9]")
  message(FATAL_ERROR "install: no version stamp in internal/ (got '${_vantrel_stamp}')")
endif()

set(VANTREL_SYSTEMD_SYSTEM_UNITDIR "lib/systemd/system" CACHE STRING
  "where the system units go: relative to the prefix, or absolute")
set(VANTREL_SYSTEMD_USER_UNITDIR "lib/systemd/user" CACHE STRING
  "where the user units go: relative to the prefix, or absolute")
# The one place the maintainer is named: the package's Maintainer field and
# its changelog's signature. A placeholder address (.invalid never resolves)
# until the project has one; a build meant for others sets it (README).
set(VANTREL_PACKAGE_MAINTAINER "vantrel maintainers <maintainers@vantrel.invalid>" CACHE STRING
  "Maintainer field of the Debian package")

# The store's units listen where the daemon's build looks for ClickHouse
# (a plain http://host:port URL); 127.0.0.1:8123 otherwise.
set(VANTREL_STORE_HOST "127.0.0.1")
set(VANTREL_STORE_PORT "8123")
if(VANTREL_CLICKHOUSE_URL MATCHES "^http://([^/:]+):([0-9]+)/?$")
  set(VANTREL_STORE_HOST "${CMAKE_MATCH_1}")
  set(VANTREL_STORE_PORT "${CMAKE_MATCH_2}")
endif()
set(VANTREL_STORE_LISTEN "${VANTREL_STORE_HOST}:${VANTREL_STORE_PORT}")

# --- files made at build time ------------------------------------------------
set(_dist ${CMAKE_CURRENT_BINARY_DIR}/dist)
set(_dist_work ${_dist}/work)  # an empty directory to run the programs in: no .env is read
set(_deploy ${PROJECT_SOURCE_DIR}/deploy)
find_program(VANTREL_GZIP gzip REQUIRED)

# The date of the pages is that of the source revision when there is one.
string(SUBSTRING "${_vantrel_vcs_time}" 0 10 _man_date)
if(_man_date STREQUAL "")
  string(TIMESTAMP _man_date "%Y-%m-%d" UTC)
endif()

set(_dist_files "")
foreach(prog vantrel vantrel-store)
  set(_extra "")
  if(prog STREQUAL "vantrel")
    # The root command's one-line help, which --help does not print.
    set(_extra "-DSUMMARY=Clean directories on a schedule, with a web control panel" -DSUBCOMMANDS=ON)
  endif()
  add_custom_command(OUTPUT ${_dist}/man/${prog}.1.gz
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${prog}> -DNAME=${prog} ${_extra}
      -DVERSION=${VANTREL_PACKAGE_VERSION} -DDATE=${_man_date}
      -DTAIL=${_deploy}/man/${prog}.1.tail -DWORKDIR=${_dist_work}
      -DOUTPUT=${_dist}/man/${prog}.1 -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    COMMAND ${VANTREL_GZIP} -9nkf ${_dist}/man/${prog}.1
    DEPENDS ${prog} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake ${_deploy}/man/${prog}.1.tail
    COMMENT "Manual page ${prog}(1) from ${prog} --help" VERBATIM)
  list(APPEND _dist_files ${_dist}/man/${prog}.1.gz)
endforeach()

foreach(shell bash zsh fish)
  set(_out_bash vantrel.bash)
  set(_out_zsh _vantrel)
  set(_out_fish vantrel.fish)
  add_custom_command(OUTPUT ${_dist}/completion/${_out_${shell}}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vantrel> -DARGS=completion|${shell}
      -DWORKDIR=${_dist_work} -DOUTPUT=${_dist}/completion/${_out_${shell}}
      -P ${PROJECT_SOURCE_DIR}/cmake/capture.cmake
    DEPENDS vantrel ${PROJECT_SOURCE_DIR}/cmake/capture.cmake
    COMMENT "Completion for ${shell} from vantrel completion ${shell}" VERBATIM)
  list(APPEND _dist_files ${_dist}/completion/${_out_${shell}})
endforeach()

# The package's changelog: one entry for this version (a native package's
# changelog.gz), dated by the source revision when there is one, so that it
# stays the same from one configure to the next.
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -c log.showSignature=false show -s --format=%cD HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _git_date
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_rc)
  if(_git_rc EQUAL 0 AND NOT _git_date STREQUAL "")
    set(_changelog_date "${_git_date}")
  endif()
endif()
get_directory_property(_vantrel_revision DIRECTORY internal DEFINITION VANTREL_VCS_REVISION)
if(_vantrel_revision STREQUAL "")
  set(_changelog_note "Built from a source tree without revision information.")
else()
  string(SUBSTRING "${_vantrel_revision}" 0 12 _short_rev)
  set(_changelog_note "Built from revision ${_short_rev}.")
endif()
file(WRITE ${_dist}/changelog.new
  "vantrel (${VANTREL_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * vantrel ${_vantrel_stamp}. ${_changelog_note}\n\n"
  " -- ${VANTREL_PACKAGE_MAINTAINER}  ${_changelog_date}\n")
# Rewritten only when its text changes (the date is the configure time).
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_dist}/changelog.new ${_dist}/changelog)
add_custom_command(OUTPUT ${_dist}/changelog.gz
  COMMAND ${VANTREL_GZIP} -9nkf ${_dist}/changelog
  DEPENDS ${_dist}/changelog VERBATIM)
list(APPEND _dist_files ${_dist}/changelog.gz)

add_custom_target(vantrel_dist ALL DEPENDS ${_dist_files})

# --- install rules ---------------------------------------------------------
install(TARGETS vantrel vantrel-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${_deploy}/vantrel-env-init DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantrel)
install(FILES ${_dist}/man/vantrel.1.gz ${_dist}/man/vantrel-store.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_dist}/completion/vantrel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vantrel)
install(FILES ${_dist}/completion/_vantrel DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_dist}/completion/vantrel.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${_deploy}/env.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${_deploy}/clickhouse DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_deploy}/prometheus/vantrel.rules.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_deploy}/debian/copyright ${_dist}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The units name the installed programs, so they are written when installing,
# under the prefix of that install (cmake --install --prefix, or the
# package's /usr). They are made in a scratch directory, not the build tree,
# which an install run by root would otherwise leave files of root's in.
install(CODE "
  set(_vantrel_units_src \"${_deploy}/systemd\")
  set(_vantrel_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(_vantrel_libexecdir \"${CMAKE_INSTALL_LIBEXECDIR}/vantrel\")
  set(_vantrel_system_unitdir \"${VANTREL_SYSTEMD_SYSTEM_UNITDIR}\")
  set(_vantrel_user_unitdir \"${VANTREL_SYSTEMD_USER_UNITDIR}\")
  set(VANTREL_STORE_LISTEN \"${VANTREL_STORE_LISTEN}\")
  set(VANTREL_STORE_HOST \"${VANTREL_STORE_HOST}\")
  set(VANTREL_STORE_PORT \"${VANTREL_STORE_PORT}\")
")
install(CODE [[
  foreach(_d bindir libexecdir system_unitdir user_unitdir)
    if(IS_ABSOLUTE "${_vantrel_${_d}}")
      set(_full "${_vantrel_${_d}}")
    else()
      set(_full "${CMAKE_INSTALL_PREFIX}/${_vantrel_${_d}}")
    endif()
    string(TOUPPER "${_d}" _D)
    set(VANTREL_${_D} "${_full}")
  endforeach()
  set(_tmp "/tmp")
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(_tmp "$ENV{TMPDIR}")
  endif()
  string(RANDOM LENGTH 12 _r)
  set(_scratch "${_tmp}/vantrel-units-${_r}")
  foreach(_kind system user)
    set(_made "")
    foreach(_u vantrel-store.service vantrel.service)
      configure_file("${_vantrel_units_src}/${_kind}/${_u}.in" "${_scratch}/${_kind}/${_u}" @ONLY)
      list(APPEND _made "${_scratch}/${_kind}/${_u}")
    endforeach()
    string(TOUPPER "${_kind}" _K)
    file(INSTALL DESTINATION "${VANTREL_${_K}_UNITDIR}" TYPE FILE FILES ${_made})
  endforeach()
  file(REMOVE_RECURSE "${_scratch}")
]])

# --- the Debian package ------------------------------------------------------
# Maintainer scripts: postinst names the installed helper.
set(VANTREL_PKG_LIBEXECDIR "/usr/${CMAKE_INSTALL_LIBEXECDIR}/vantrel")
configure_file(${_deploy}/debian/postinst.in ${_dist}/debian/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${VANTREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "directory cleaner on a schedule, with a web control panel")
# Installed with DESTDIR under /usr, so that the units written at install
# time name /usr/bin and /usr/libexec.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "vantrel cleans directories on a schedule: it moves old files into an
archive, deletes older ones and removes emptied directories. Jobs and the
history of their runs are kept by the local store server vantrel-store (or
a ClickHouse server), and a web control panel on 127.0.0.1:7789 adds,
starts, stops, sweeps and removes jobs.
.
The package installs systemd units for the whole machine and for one
user; none is enabled. The first install writes /etc/vantrel/.env with
random passwords.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_dist}/debian/postinst ${_deploy}/debian/prerm ${_deploy}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# --- checks ------------------------------------------------------------------
# The install tree, the units, the package, the manual pages and the
# completions (tests/packaging/check); 77 when a tool it needs is missing.
# A sanitizer build is no build to package.
if(VANTREL_SANITIZE STREQUAL "")
  add_test(NAME packaging
    COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/check ${CMAKE_CURRENT_BINARY_DIR}
      ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(packaging PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 RUN_SERIAL ON)
endif()

# The Prometheus alert rules: promtool checks them and runs their unit tests
# (tests/prometheus/check); 77 without promtool.
add_test(NAME prometheus_rules COMMAND ${PROJECT_SOURCE_DIR}/tests/prometheus/check ${PROJECT_SOURCE_DIR})
set_tests_properties(prometheus_rules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
