# Install and packaging rules: where `cmake --install` puts the programs, the manual pages, the
# bash completion, the registry's policy file, the service and socket units and the platform
# library for outside developers, each rule in one of the components the Debian packages are cut
# along (cmake/package.cmake): `tool`, `runtime` and `dev`. Included late from the top-level
# CMakeLists.txt, so every target exists by name (or is skipped while it does not).
#
# Two files depend on the prefix they are installed under: the pkg-config file names the library
# and header folders, and the unit names the daemon's path. They are written at install time from
# their templates, so that `cmake --install --prefix P` and CPack (which installs under /usr into
# a staging folder) each get their own prefix in them, not the one the build was configured with.

include(GNUInstallDirs)

set(VANTLE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder for the systemd unit, relative to the install prefix unless absolute")
set(VANTLE_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Folder for the bash completion file, relative to the install prefix unless absolute")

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
foreach(component tool runtime dev)
  install(CODE "
    set(VANTLE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    if(\"${vantle_libdir_follows_prefix}\" STREQUAL ON)
      if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
        set(VANTLE_INSTALL_LIBDIR \"${VANTLE_MULTIARCH_LIBDIR}\")
      else()
        set(VANTLE_INSTALL_LIBDIR lib)
      endif()
    endif()" COMPONENT ${component})
endforeach()
# Destinations below name the folder through this variable, which the install script reads.
set(vantle_libdir "\${VANTLE_INSTALL_LIBDIR}")

# --- Programs and library --------------------------------------------------------------------

foreach(program vantle service-host)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  endif()
endforeach()
if(TARGET registryd)
  install(TARGETS registryd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tool)
endif()

if(TARGET vantle_platform)
  install(TARGETS vantle_platform ARCHIVE DESTINATION ${vantle_libdir} COMPONENT dev)
  # The public headers are the include folder the library itself exports at build time.
  get_target_property(vantle_platform_include_dirs vantle_platform INTERFACE_INCLUDE_DIRECTORIES)
  set(VANTLE_PUBLIC_HEADER_DIR ${PROJECT_SOURCE_DIR}/platform/include/vantle)
  if(NOT "${vantle_platform_include_dirs}" MATCHES "${PROJECT_SOURCE_DIR}/platform/include")
    message(WARNING "vantle_platform no longer exports platform/include; check cmake/install.cmake")
  endif()
  install(DIRECTORY ${VANTLE_PUBLIC_HEADER_DIR} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT dev FILES_MATCHING PATTERN "*.h")
endif()

# --- Documents, completion, unit ---------------------------------------------------------------

# Manual pages are installed compressed, as the distribution's own are; man reads either form.
set(VANTLE_MAN_PAGES
    ${PROJECT_SOURCE_DIR}/docs/man/vantle.1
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

install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/vantle
        DESTINATION ${VANTLE_BASH_COMPLETION_DIR} COMPONENT tool)

# The registry's policy file: an example with every rule commented out, which the administrator
# edits in place.
# Under /usr it goes to /etc, where the packages' conffiles live; elsewhere under the prefix.
install(CODE "
  set(VANTLE_INSTALL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\" AND VANTLE_INSTALL_SYSCONFDIR STREQUAL etc)
    set(VANTLE_INSTALL_SYSCONFDIR /etc)
  endif()" COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/registry.policy
        DESTINATION "\${VANTLE_INSTALL_SYSCONFDIR}/vantle" COMPONENT tool)

# vantle_install_configured(TEMPLATE DIR NAME COMPONENT): at install time, fills TEMPLATE's
# @VANTLE_...@
# words for the prefix being installed to and writes it as DIR/NAME (DIR relative to the prefix
# unless absolute), under DESTDIR when that is set.
function(vantle_install_configured template dir name component)
  install(CODE "set(vantle_template \"${template}\")
set(vantle_dir \"${dir}\")
set(vantle_name \"${name}\")
set(vantle_libdir \"${vantle_libdir}\")
set(vantle_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(vantle_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
set(VANTLE_VERSION \"${PROJECT_VERSION}\")
set(VANTLE_PC_EXTRA_LIBS \"${VANTLE_PC_EXTRA_LIBS}\")" COMPONENT ${component})
  install(CODE [==[
    set(VANTLE_PREFIX "${CMAKE_INSTALL_PREFIX}")
    foreach(kind dir libdir includedir sbindir)
      if(NOT IS_ABSOLUTE "${vantle_${kind}}")
        set(vantle_${kind} "${CMAKE_INSTALL_PREFIX}/${vantle_${kind}}")
      endif()
    endforeach()
    # Folders under the prefix are written through ${prefix}, as pkg-config files do by habit.
    foreach(kind libdir includedir)
      string(TOUPPER ${kind} upper)
      set(VANTLE_${upper} "${vantle_${kind}}")
      string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefix_length)
      string(SUBSTRING "${vantle_${kind}}" 0 ${prefix_length} head)
      if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
        string(SUBSTRING "${vantle_${kind}}" ${prefix_length} -1 tail)
        set(VANTLE_${upper} "\${prefix}/${tail}")
      endif()
    endforeach()
    set(VANTLE_SBINDIR "${vantle_sbindir}")
    set(vantle_out "$ENV{DESTDIR}${vantle_dir}/${vantle_name}")
    message(STATUS "Installing: ${vantle_out}")
    configure_file("${vantle_template}" "${vantle_out}" @ONLY)
    file(CHMOD "${vantle_out}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantle_out}")
  ]==] COMPONENT ${component})
endfunction()

if(TARGET vantle_platform)
  # A library built with the sanitizers needs their runtimes in every program linked with it.
  set(VANTLE_PC_EXTRA_LIBS "")
  if(VANTLE_SANITIZE)
    list(JOIN VANTLE_SANITIZER_FLAGS " " VANTLE_PC_EXTRA_LIBS)
    set(VANTLE_PC_EXTRA_LIBS " ${VANTLE_PC_EXTRA_LIBS}")
  endif()
  vantle_install_configured(${PROJECT_SOURCE_DIR}/cmake/vantle-platform.pc.in
                            ${vantle_libdir}/pkgconfig vantle-platform.pc dev)
endif()
if(TARGET registryd)
  vantle_install_configured(${PROJECT_SOURCE_DIR}/contrib/systemd/registryd.service.in
                            ${VANTLE_SYSTEMD_UNIT_DIR} registryd.service tool)
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/registryd.socket
          DESTINATION ${VANTLE_SYSTEMD_UNIT_DIR} COMPONENT tool)
endif()

# --- Tests -------------------------------------------------------------------------------------

if(BUILD_TESTING)
  # Each script gets the source and build folders; it exits 77 when a tool it needs is missing.
  foreach(test install_tree man_pages bash_completion systemd_unit socket_activation deb_package
               lintian)
    add_test(NAME install.${test}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/${test}_test.sh
                     ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(install.${test} PROPERTIES LABELS install SKIP_RETURN_CODE 77
                                                    TIMEOUT 120)
  endforeach()
endif()
