# Install and packaging rules: where `cmake --install` puts the programs, the manual pages, the
# shell completions, the registry's policy file, the units and the platform library (shared and
# static, with headers, a pkg-config file and a CMake package) for outside developers, each rule
# in one of the components the Debian packages are cut along (cmake/package.cmake): `tool`,
# `runtime` and `dev`. Included late from the top-level CMakeLists.txt, so every target exists
# by name (or is skipped while it does not).
#
# Some files depend on the prefix they are installed under: the pkg-config file and the CMake
# package name the library and header folders, and the units name the daemon's and the policy
# file's paths. They are written at install time from their templates, so that
# `cmake --install --prefix P` and CPack (which installs under /usr into a staging DESTDIR) each
# get their own prefix in them, not the one the build was configured with. The library and
# configuration folders themselves are chosen then too (below).

include(GNUInstallDirs)

set(VANTLE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder for the systemd unit, relative to the install prefix unless absolute")
set(VANTLE_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Folder for the bash completion file, relative to the install prefix unless absolute")
set(VANTLE_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions" CACHE STRING
    "Folder for the zsh completion file, relative to the install prefix unless absolute")

# Each rule belongs to one of three components, which the packages are made from:
#   tool     the programs, the units, manual pages and shell completions;
#   runtime  the shared platform library (libvantle_platform.so.0*);
#   dev      headers, static archive, the .so link, the pkg-config file and the CMake package.

# --- The library folder, chosen at install time -------------------------------------------------

# GNUInstallDirs picks the library folder for the prefix given when configuring, but packages
# install under /usr whatever that prefix was, and `cmake --install --prefix` may name another.
# So unless a folder of one's own was configured, the library folder is chosen again when
# installing, for the prefix actually used: the multiarch folder under /usr, lib/ elsewhere.
set(VANTLE_MULTIARCH_LIBDIR "lib")
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(VANTLE_MULTIARCH_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(vantle_libdir_follows_prefix OFF)
if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" OR CMAKE_INSTALL_LIBDIR STREQUAL VANTLE_MULTIARCH_LIBDIR)
  set(vantle_libdir_follows_prefix ON)
endif()
# The configuration folder is chosen then too, as an absolute path: /etc under /usr (where the
# packages' conffiles live), the prefix's own etc/ elsewhere, or the folder configured if that
# is absolute.
foreach(component tool runtime dev)
  install(CODE "
    set(VANTLE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    if(\"${vantle_libdir_follows_prefix}\" STREQUAL ON)
      if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
        set(VANTLE_INSTALL_LIBDIR \"${VANTLE_MULTIARCH_LIBDIR}\")
      else()
        set(VANTLE_INSTALL_LIBDIR lib)
      endif()
    endif()
    set(VANTLE_INSTALL_FULL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
    if(NOT IS_ABSOLUTE \"\${VANTLE_INSTALL_FULL_SYSCONFDIR}\")
      if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
        set(VANTLE_INSTALL_FULL_SYSCONFDIR \"/\${VANTLE_INSTALL_FULL_SYSCONFDIR}\")
      else()
        set(VANTLE_INSTALL_FULL_SYSCONFDIR
            \"\${CMAKE_INSTALL_PREFIX}/\${VANTLE_INSTALL_FULL_SYSCONFDIR}\")
      endif()
    endif()" COMPONENT ${component})
endforeach()
# Destinations below name the folders through these variables, which the install script reads.
set(vantle_libdir "\${VANTLE_INSTALL_LIBDIR}")
set(vantle_sysconfdir "\${VANTLE_INSTALL_FULL_SYSCONFDIR}")

# --- Programs and library --------------------------------------------------------------------

install(TARGETS vantle registryctl service-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tool)
install(TARGETS registryd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tool)

install(TARGETS vantle_platform ARCHIVE DESTINATION ${vantle_libdir} COMPONENT dev)
# `cmake --install --strip` and CPack strip programs and shared objects but not archives; the
# archive loses its debug sections only, keeping the symbols a link needs.
if(CMAKE_STRIP)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${VANTLE_INSTALL_LIBDIR}/libvantle_platform.a\"
      RESULT_VARIABLE vantle_strip_status)
    if(NOT vantle_strip_status EQUAL 0)
      message(FATAL_ERROR \"cannot strip libvantle_platform.a\")
    endif()
  endif()" COMPONENT dev)
endif()
install(TARGETS vantle_platform_shared
        LIBRARY DESTINATION ${vantle_libdir} COMPONENT runtime NAMELINK_COMPONENT dev)
# The public headers are the include folder the library itself exports at build time.
get_target_property(vantle_platform_include_dirs vantle_platform INTERFACE_INCLUDE_DIRECTORIES)
set(VANTLE_PUBLIC_HEADER_DIR ${PROJECT_SOURCE_DIR}/platform/include/vantle)
if(NOT "${vantle_platform_include_dirs}" MATCHES "${PROJECT_SOURCE_DIR}/platform/include")
  message(WARNING "vantle_platform no longer exports platform/include; check cmake/install.cmake")
endif()
install(DIRECTORY ${VANTLE_PUBLIC_HEADER_DIR} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/platform/generated/include/vantle/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantle COMPONENT dev)

# --- Documents, completions, units ------------------------------------------------------------

# Manual pages are installed compressed, as the distribution's own are; man reads either form.
set(VANTLE_MAN_PAGES
    ${PROJECT_SOURCE_DIR}/docs/man/vantle.1
    ${PROJECT_SOURCE_DIR}/docs/man/registryctl.1
    ${PROJECT_SOURCE_DIR}/docs/man/registryd.8
    ${PROJECT_SOURCE_DIR}/docs/man/service-host.1)
find_program(VANTLE_GZIP gzip)
set(vantle_man_outputs)
foreach(page ${VANTLE_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${name})
  if(VANTLE_GZIP)
    set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
    # -n keeps the name and time out of the header, so that the package builds reproducibly.
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${VANTLE_GZIP} -9 -n -c ${page} > ${out}
      DEPENDS ${page} VERBATIM)
    list(APPEND vantle_man_outputs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tool)
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tool)
  endif()
endforeach()
if(vantle_man_outputs)
  add_custom_target(vantle_man_pages ALL DEPENDS ${vantle_man_outputs})
endif()

# registryctl's bash completion sources vantle's from the same folder.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/vantle
              ${PROJECT_SOURCE_DIR}/contrib/bash-completion/registryctl
        DESTINATION ${VANTLE_BASH_COMPLETION_DIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/zsh-completion/_vantle
              ${PROJECT_SOURCE_DIR}/contrib/zsh-completion/_registryctl
        DESTINATION ${VANTLE_ZSH_COMPLETION_DIR} COMPONENT tool)

# The dissector of `registryctl capture` files, in the folder Wireshark loads Lua plugins from
# (under the library folder: lib/<multiarch>/wireshark/plugins on Debian).
install(FILES ${PROJECT_SOURCE_DIR}/contrib/wireshark/vantle.lua
        DESTINATION ${vantle_libdir}/wireshark/plugins COMPONENT tool)

# The registry's policy file: an example with every rule commented out, which the administrator
# edits in place, in the configuration folder chosen above (a conffile in the package). Through
# file(INSTALL) itself, since install(FILES) would put the prefix before a folder it cannot see
# is absolute; DESTDIR still comes first.
install(CODE "file(INSTALL DESTINATION \"${vantle_sysconfdir}/vantle\" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES \"${PROJECT_SOURCE_DIR}/contrib/registry.policy\")" COMPONENT tool)

# vantle_install_configured(TEMPLATE DIR NAME COMPONENT): at install time, fills TEMPLATE's
# @VANTLE_...@ words for the prefix being installed to and writes it as DIR/NAME (DIR relative
# to the prefix unless absolute), under DESTDIR when that is set. The words: VANTLE_PREFIX, the
# folders VANTLE_LIBDIR and VANTLE_INCLUDEDIR as "${prefix}/..." (pkg-config's habit), the same
# relative to the prefix in VANTLE_LIBDIR_RELATIVE and VANTLE_INCLUDEDIR_RELATIVE, the way up
# from DIR to the prefix in VANTLE_DIR_TO_PREFIX, VANTLE_BINDIR, VANTLE_SBINDIR,
# VANTLE_SYSCONFDIR (absolute, as chosen above), VANTLE_VERSION, VANTLE_SOVERSION, and VANTLE_PC_EXTRA_LIBS and
# VANTLE_CMAKE_EXTRA_LIBS (the sanitizer runtimes as link flags, in a build with them).
function(vantle_install_configured template dir name component)
  install(CODE "set(vantle_template \"${template}\")
set(vantle_dir \"${dir}\")
set(vantle_name \"${name}\")
set(vantle_libdir \"${vantle_libdir}\")
set(vantle_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(vantle_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
set(vantle_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(VANTLE_SYSCONFDIR \"${vantle_sysconfdir}\")
set(VANTLE_VERSION \"${PROJECT_VERSION}\")
set(VANTLE_SOVERSION \"${PROJECT_VERSION_MAJOR}\")
set(VANTLE_PC_EXTRA_LIBS \"${VANTLE_PC_EXTRA_LIBS}\")
set(VANTLE_CMAKE_EXTRA_LIBS \"${VANTLE_CMAKE_EXTRA_LIBS}\")" COMPONENT ${component})
  install(CODE [==[
    set(VANTLE_PREFIX "${CMAKE_INSTALL_PREFIX}")
    foreach(kind dir libdir includedir sbindir bindir)
      if(NOT IS_ABSOLUTE "${vantle_${kind}}")
        set(vantle_${kind} "${CMAKE_INSTALL_PREFIX}/${vantle_${kind}}")
      endif()
    endforeach()
    # Folders under the prefix are written through ${prefix}, as pkg-config files do by habit.
    foreach(kind libdir includedir)
      string(TOUPPER ${kind} upper)
      set(VANTLE_${upper} "${vantle_${kind}}")
      file(RELATIVE_PATH VANTLE_${upper}_RELATIVE "${CMAKE_INSTALL_PREFIX}" "${vantle_${kind}}")
      string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefix_length)
      string(SUBSTRING "${vantle_${kind}}" 0 ${prefix_length} head)
      if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
        string(SUBSTRING "${vantle_${kind}}" ${prefix_length} -1 tail)
        set(VANTLE_${upper} "\${prefix}/${tail}")
      endif()
    endforeach()
    file(RELATIVE_PATH VANTLE_DIR_TO_PREFIX "${vantle_dir}" "${CMAKE_INSTALL_PREFIX}")
    set(VANTLE_SBINDIR "${vantle_sbindir}")
    set(VANTLE_BINDIR "${vantle_bindir}")
    set(vantle_out "$ENV{DESTDIR}${vantle_dir}/${vantle_name}")
    message(STATUS "Installing: ${vantle_out}")
    configure_file("${vantle_template}" "${vantle_out}" @ONLY)
    file(CHMOD "${vantle_out}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantle_out}")
  ]==] COMPONENT ${component})
endfunction()

# A library built with the sanitizers needs their runtimes in every program linked with it.
set(VANTLE_PC_EXTRA_LIBS "")
set(VANTLE_CMAKE_EXTRA_LIBS "")
if(VANTLE_SANITIZE)
  set(VANTLE_CMAKE_EXTRA_LIBS "${VANTLE_SANITIZER_FLAGS}")
  list(JOIN VANTLE_SANITIZER_FLAGS " " VANTLE_PC_EXTRA_LIBS)
  set(VANTLE_PC_EXTRA_LIBS " ${VANTLE_PC_EXTRA_LIBS}")
endif()
vantle_install_configured(${PROJECT_SOURCE_DIR}/cmake/vantle-platform.pc.in
                          ${vantle_libdir}/pkgconfig vantle-platform.pc dev)
# find_package(VantlePlatform CONFIG): written at install time like the .pc file, since it
# names the library folder chosen then.
set(vantle_cmake_dir ${vantle_libdir}/cmake/VantlePlatform)
vantle_install_configured(${PROJECT_SOURCE_DIR}/cmake/VantlePlatformConfig.cmake.in
                          ${vantle_cmake_dir} VantlePlatformConfig.cmake dev)
include(CMakePackageConfigHelpers)
# Until 1.0 a minor release may change the interface, as the soname's 0 says.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VantlePlatformConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VantlePlatformConfigVersion.cmake
        DESTINATION ${vantle_cmake_dir} COMPONENT dev)

# Units: registryd.service names the daemon's path, so it is written for the prefix from its
# template; the socket is installed as it is.
vantle_install_configured(${PROJECT_SOURCE_DIR}/contrib/systemd/registryd.service.in
                          ${VANTLE_SYSTEMD_UNIT_DIR} registryd.service tool)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/registryd.socket
        DESTINATION ${VANTLE_SYSTEMD_UNIT_DIR} COMPONENT tool)
# The template of a host run as a unit of its own: written for the prefix like the service.
vantle_install_configured(${PROJECT_SOURCE_DIR}/contrib/systemd/service-host@.service.in
                          ${VANTLE_SYSTEMD_UNIT_DIR} service-host@.service tool)

# The Debian packages are made from the components above by cmake/package.cmake.

# --- Tests -------------------------------------------------------------------------------------

if(BUILD_TESTING)
  # Each script gets the source and build folders; it exits 77 when a tool it needs is missing.
  foreach(test install_tree library hardening man_pages bash_completion zsh_completion systemd_unit
               host_unit
               socket_activation socket_activation_uid deb_package lintian policy_reload)
    add_test(NAME install.${test}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/${test}_test.sh
                     ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(install.${test} PROPERTIES LABELS install SKIP_RETURN_CODE 77
                                                    TIMEOUT 120)
  endforeach()
  # Two clean builds of the tree, side by side: the longest test, so ctest starts it first (a
  # high COST) rather than last, when it would run on alone.
  add_test(NAME install.reproducible
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/reproducible_test.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(install.reproducible PROPERTIES LABELS install SKIP_RETURN_CODE 77
                                                       TIMEOUT 900 COST 10000)
endif()
