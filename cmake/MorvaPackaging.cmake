# Install layout and the .deb/.rpm packages of the agent (scripts/package drives this).
#
#   /opt/morva/morva                      the agent (its working directory is /opt/morva)
#   /opt/morva/upgrade-guard              the guard of its own upgrade (packaging/upgrade-guard.sh)
#   /opt/morva/static/                    the self-service pages
#   /opt/morva/conf/{app.conf,init.json,telegraf.json}   settings
#   /opt/telegraf/telegrafinit.conf       the collector's template, beside the program directory
#   /opt/client-helper/                   where the agent writes the launcher files
#   /lib/systemd/system/morva.service     the unit
#   /usr/sbin/morva                       a link to the agent, so that an administrator types `morva status`
#   /usr/share/man/man8/morva.8.gz        its manual page, from docs/morva.8.scd
#
# The settings are the terminal's own once installed: the agent rewrites init.json and
# telegraf.json, the install scripts stamp the version into app.conf, administrators edit all four.
# The .deb therefore ships them as defaults in /usr/share/morva/ (conf/…, telegraf/…), which its
# postinst copies into place where a file is missing, so that dpkg never asks about them at an
# upgrade (nobody answers during a self-upgrade). rpm never asks (a changed default becomes
# .rpmnew), so the .rpm ships them in place as %config(noreplace). conf/programs.json, the agent's
# record of what it installed, is no file of either package: the install scripts create it once.
# Nothing is installed unless a build asked for it; `cmake --install` then needs only the agent,
# not the tests or the reference server.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(MORVA_PKG_SCRIPTS ${CMAKE_BINARY_DIR}/pkg-scripts)
# Destinations are relative to the install prefix, which the packages set to /: CPack's RPM
# generator would take every file installed to an absolute path for a settings file.
set(MORVA_PKG_ROOT opt)
set(MORVA_PKG_HOME ${MORVA_PKG_ROOT}/morva)

# The agent keeps its static symbol table (no strip): its error entries name the functions of the
# call stack from it.
install(TARGETS morva RUNTIME DESTINATION ${MORVA_PKG_HOME})
# The guard of the agent's own upgrade: the agent copies the running package's guard into its
# rollback store before it runs its install script (softwareControl/appOta/rollback.hpp).
install(PROGRAMS packaging/upgrade-guard.sh DESTINATION ${MORVA_PKG_HOME} RENAME upgrade-guard)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/static/ DESTINATION ${MORVA_PKG_HOME}/static
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The default settings shipped: those of packaging/, or another set in the same layout
# (scripts/package --settings DIR), such as a platform's own server address.
set(MORVA_PKG_SETTINGS "" CACHE PATH
    "Directory holding conf/{app.conf,init.json,telegraf.json} and telegraf/telegrafinit.conf to ship (empty = packaging/)")
if(MORVA_PKG_SETTINGS)
  set(morva_settings ${MORVA_PKG_SETTINGS})
else()
  set(morva_settings ${CMAKE_SOURCE_DIR}/packaging)
endif()
set(morva_conf_files ${morva_settings}/conf/app.conf ${morva_settings}/conf/init.json ${morva_settings}/conf/telegraf.json)
set(morva_template ${morva_settings}/telegraf/telegrafinit.conf)
set(morva_file_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Each package format takes one of these two components beside the common files (see
# MorvaCPackProject.cmake.in): the .deb the defaults and the empty directories they are copied
# into, the .rpm the settings in place.
set(MORVA_PKG_DEFAULTS usr/share/morva)
install(FILES ${morva_conf_files} DESTINATION ${MORVA_PKG_DEFAULTS}/conf ${morva_file_mode} COMPONENT deb_settings)
install(FILES ${morva_template} DESTINATION ${MORVA_PKG_DEFAULTS}/telegraf ${morva_file_mode} COMPONENT deb_settings)
install(DIRECTORY DESTINATION ${MORVA_PKG_HOME}/conf COMPONENT deb_settings)
install(DIRECTORY DESTINATION ${MORVA_PKG_ROOT}/telegraf COMPONENT deb_settings)
install(FILES ${morva_conf_files} DESTINATION ${MORVA_PKG_HOME}/conf ${morva_file_mode} COMPONENT rpm_settings)
install(FILES ${morva_template} DESTINATION ${MORVA_PKG_ROOT}/telegraf ${morva_file_mode} COMPONENT rpm_settings)
install(DIRECTORY DESTINATION ${MORVA_PKG_ROOT}/client-helper)
install(FILES packaging/morva.service DESTINATION lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES packaging/deb/copyright DESTINATION usr/share/doc/morva
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Debian wants a changelog beside the copyright; ours names the version of the build.
configure_file(packaging/deb/changelog.in ${MORVA_PKG_SCRIPTS}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${MORVA_PKG_SCRIPTS}/changelog RESULT_VARIABLE morva_gzip)
if(NOT morva_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed")
endif()
install(FILES ${MORVA_PKG_SCRIPTS}/changelog.gz DESTINATION usr/share/doc/morva
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The agent on the search path. It still finds its program directory as before: the unit sets the
# working directory, and `morva status` moves into the directory of the binary the link leads to.
file(CREATE_LINK /${MORVA_PKG_HOME}/morva ${MORVA_PKG_SCRIPTS}/morva SYMBOLIC)
install(FILES ${MORVA_PKG_SCRIPTS}/morva DESTINATION usr/sbin)

# The manual page morva(8): its scdoc source with this build's version, dated by the commit's time
# (MORVA_BUILD_TIME, which scripts/package takes from SOURCE_DATE_EPOCH) and compressed without a
# name or a time (gzip -n), so that two builds of one commit make the same page.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/morva.8.scd)
find_program(MORVA_SCDOC scdoc)
if(MORVA_SCDOC)
  configure_file(docs/morva.8.scd ${MORVA_PKG_SCRIPTS}/morva.8.scd @ONLY)
  set(morva_page_date ${MORVA_BUILD_TIME})
  if(morva_page_date EQUAL 0 AND DEFINED ENV{SOURCE_DATE_EPOCH})
    set(morva_page_date $ENV{SOURCE_DATE_EPOCH})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${morva_page_date} ${MORVA_SCDOC}
                  INPUT_FILE ${MORVA_PKG_SCRIPTS}/morva.8.scd OUTPUT_FILE ${MORVA_PKG_SCRIPTS}/morva.8
                  RESULT_VARIABLE morva_scdoc ERROR_VARIABLE morva_scdoc_error)
  if(NOT morva_scdoc EQUAL 0)
    message(FATAL_ERROR "scdoc of docs/morva.8.scd failed: ${morva_scdoc_error}")
  endif()
  execute_process(COMMAND gzip -9nf ${MORVA_PKG_SCRIPTS}/morva.8 RESULT_VARIABLE morva_gzip)
  if(NOT morva_gzip EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page failed")
  endif()
  install(FILES ${MORVA_PKG_SCRIPTS}/morva.8.gz DESTINATION usr/share/man/man8
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  message(WARNING "scdoc not found (scripts/setup installs it): the packages get no manual page")
endif()

install(FILES packaging/deb/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME morva PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(MORVA_PKG_RPM_CONFIG
  /${MORVA_PKG_HOME}/conf/app.conf
  /${MORVA_PKG_HOME}/conf/init.json
  /${MORVA_PKG_HOME}/conf/telegraf.json
  /${MORVA_PKG_ROOT}/telegraf/telegrafinit.conf)

# The public keys that the server's packages must be signed with, when the build names a file of
# them (scripts/package --distribution-keys FILE). The package owns this file outright (no conffile,
# so dpkg never asks about it): each upgrade brings the keys of its build, which is how a package
# rotates them. Keys managed by hand go in a build without the option.
set(MORVA_DISTRIBUTION_KEYS "" CACHE FILEPATH "PEM public keys installed as conf/distribution-keys.pem")
if(MORVA_DISTRIBUTION_KEYS)
  install(FILES ${MORVA_DISTRIBUTION_KEYS} DESTINATION ${MORVA_PKG_HOME}/conf RENAME distribution-keys.pem
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# Architecture names of the two package formats, from the processor the build targets (the cross
# toolchain files set CMAKE_SYSTEM_PROCESSOR).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" morva_cpu)
if(morva_cpu MATCHES "^(x86_64|amd64)$")
  set(morva_deb_arch amd64)
  set(morva_rpm_arch x86_64)
elseif(morva_cpu MATCHES "^(aarch64|arm64)$")
  set(morva_deb_arch arm64)
  set(morva_rpm_arch aarch64)
elseif(morva_cpu STREQUAL "mips64el" OR (morva_cpu STREQUAL "mips64" AND CMAKE_CROSSCOMPILING))
  set(morva_deb_arch mips64el)
  set(morva_rpm_arch mips64el)
elseif(morva_cpu MATCHES "^loongarch64$")
  set(morva_deb_arch loong64)
  set(morva_rpm_arch loongarch64)
elseif(morva_cpu MATCHES "^(armv7l|armv7hl|armhf)$")
  # ARMv7 with the hard-float ABI: Debian's armhf, the rpm distributions' armv7hl.
  set(morva_deb_arch armhf)
  set(morva_rpm_arch armv7hl)
else()
  set(morva_deb_arch ${morva_cpu})
  set(morva_rpm_arch ${morva_cpu})
endif()

# The maintainer scripts carry the package's version (the install script stamps it into
# conf/app.conf), so they are generated into the build tree.
file(READ packaging/scripts/common.sh MORVA_PKG_COMMON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/scripts/common.sh)
foreach(script postinst prerm postrm)
  configure_file(packaging/deb/${script}.in ${MORVA_PKG_SCRIPTS}/deb/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
foreach(script post preun postun)
  configure_file(packaging/rpm/${script}.in ${MORVA_PKG_SCRIPTS}/rpm/${script} @ONLY)
endforeach()

# armhf runs on ARMv7 and later only (Debian's armhf; Raspbian's armhf of the same name runs on
# ARMv6 as well): its packages refuse an older ARM processor before they install (the .deb's
# preinst, the .rpm's %pre), and the unit skips the agent's start on one (armv7-check, run as the
# drop-in's ExecCondition), each with one line that says why. packaging/scripts/armv7.sh holds the
# check, pasted into the three.
set(MORVA_PKG_ARMV7_CHECK OFF)
if(morva_deb_arch STREQUAL "armhf")
  set(MORVA_PKG_ARMV7_CHECK ON)
  file(READ packaging/scripts/armv7.sh MORVA_PKG_ARMV7)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/scripts/armv7.sh)
  configure_file(packaging/deb/preinst.in ${MORVA_PKG_SCRIPTS}/deb/preinst @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  configure_file(packaging/rpm/pre.in ${MORVA_PKG_SCRIPTS}/rpm/pre @ONLY)
  configure_file(packaging/armhf/armv7-check.in ${MORVA_PKG_SCRIPTS}/armv7-check @ONLY)
  install(PROGRAMS ${MORVA_PKG_SCRIPTS}/armv7-check DESTINATION ${MORVA_PKG_HOME})
  install(FILES packaging/armhf/armv7.conf DESTINATION lib/systemd/system/morva.service.d
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
configure_file(cmake/MorvaCPackProject.cmake.in ${CMAKE_BINARY_DIR}/MorvaCPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/MorvaCPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/MorvaPackageTimes.cmake)

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME morva)
set(CPACK_PACKAGE_VERSION ${MORVA_VERSION})
set(CPACK_PACKAGE_VENDOR "morva")
set(CPACK_PACKAGE_CONTACT "morva maintainers <morva@platform.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal agent of the management platform")
set(CPACK_PACKAGE_DESCRIPTION
  "The agent polls the management server for the packages this terminal\n"
  "should have and installs them, reports the terminal's identity and\n"
  "hardware, and keeps the metrics collector's configuration up to date.\n"
  "It runs as the systemd service morva from /opt/morva.")
# A libcurl linked in (scripts/minimal-curl) gets no security update from the system: the package
# says which curl source it holds, for whoever checks a terminal against a curl advisory.
# The RPM says so as well in its Provides, where scanners of bundled code look (bundled(curl)).
if(MORVA_CURL_PREFIX AND EXISTS ${MORVA_CURL_PREFIX}/debian-source-version)
  file(STRINGS ${MORVA_CURL_PREFIX}/debian-source-version morva_curl_source LIMIT_COUNT 1)
  list(APPEND CPACK_PACKAGE_DESCRIPTION
    "\nBuilt in: libcurl of Debian's curl source ${morva_curl_source}\n"
    "(HTTP, HTTPS and proxies only).")
  string(REGEX REPLACE "-.*" "" morva_curl_upstream "${morva_curl_source}")
  set(CPACK_RPM_PACKAGE_PROVIDES "bundled(curl) = ${morva_curl_upstream}")
endif()
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_FILE_NAME morva)  # overridden per generator below
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES OFF)

# .deb: morva_<version>_<arch>.deb, dependencies from dpkg-shlibdeps.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${morva_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads the dependencies from the installed packages' records, which a sysroot
  # unpacked with dpkg -x does not have. The list is the one it gives for the native build of the
  # same Debian release.
  # With the libcurl linked in (MORVA_CURL_PREFIX), zlib1g in place of libcurl4.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  if(MORVA_CURL_PREFIX)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libcpp-httplib0.11 (>= 0.11.4+ds), libfmt9 (>= 9.1.0+ds1), libgcc-s1 (>= 4.2), libinih1 (>= 40), libssl3 (>= 3.0.0), libstdc++6 (>= 12), zlib1g (>= 1:1.1.4)")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libcpp-httplib0.11 (>= 0.11.4+ds), libcurl4 (>= 7.16.2), libfmt9 (>= 9.1.0+ds1), libgcc-s1 (>= 4.2), libinih1 (>= 40), libssl3 (>= 3.0.0), libstdc++6 (>= 11)")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# libcurl4 recommended the CA store that HTTPS checks servers against; the agent, which no longer
# depends on libcurl4, recommends it itself.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${MORVA_PKG_SCRIPTS}/deb/postinst
  ${MORVA_PKG_SCRIPTS}/deb/prerm
  ${MORVA_PKG_SCRIPTS}/deb/postrm)
if(MORVA_PKG_ARMV7_CHECK)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${MORVA_PKG_SCRIPTS}/deb/preinst)
endif()

# .rpm: morva-<version>-1.<arch>.rpm.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${morva_rpm_arch})
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_PACKAGE_URL "http://localhost/morva")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${MORVA_PKG_SCRIPTS}/rpm/post)
if(MORVA_PKG_ARMV7_CHECK)
  set(CPACK_RPM_PRE_INSTALL_SCRIPT_FILE ${MORVA_PKG_SCRIPTS}/rpm/pre)
endif()
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${MORVA_PKG_SCRIPTS}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${MORVA_PKG_SCRIPTS}/rpm/postun)
set(CPACK_RPM_USER_FILELIST)
foreach(conffile IN LISTS MORVA_PKG_RPM_CONFIG)
  list(APPEND CPACK_RPM_USER_FILELIST "%config(noreplace) ${conffile}")
endforeach()
# The system's own directories are not the package's.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /opt /lib /lib/systemd /lib/systemd/system /usr/share/lintian /usr/share/lintian/overrides
  /usr/share/doc /usr/sbin /usr/share/man /usr/share/man/man8)
# No -debuginfo split: the binary stays as built.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define __strip /bin/true\n%define debug_package %{nil}\n%define _build_id_links none")

include(CPack)
