# The Debian packages, built by `cmake --build build --target package` (CPack's own target) from
# the install rules' components:
#
#   vantle                  component tool: the tool, the daemons, their units, manual pages,
#                           completions and the registry's policy file (a conffile), with
#                           maintainer scripts that run the registry
#   libvantle-platform0     component runtime: the shared library, when the tree installs one
#   libvantle-platform-dev  component dev: headers, static library, pkg-config file
#
# Each package gets its copyright file and a Debian changelog in /usr/share/doc/PACKAGE. Those
# and the lintian overrides are installed only into packages (EXCLUDE_FROM_ALL), not by a plain
# `cmake --install`. Included after cmake/install.cmake, so every component is known.

set(VANTLE_PACKAGE_MAINTAINER "vantle maintainers <maintainers@vantle.dev>" CACHE STRING
    "Maintainer field of the Debian packages")
set(VANTLE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/contrib/debian)

# A package for each component with files in it. Every component has install code (the library
# folder is chosen at install time), so the runtime package is made when the tree builds the
# shared library, the only file it holds.
get_cmake_property(vantle_install_components COMPONENTS)
set(vantle_packaged_components)
foreach(component tool runtime dev)
  if(component IN_LIST vantle_install_components
     AND (NOT component STREQUAL runtime OR TARGET vantle_platform_shared))
    list(APPEND vantle_packaged_components ${component})
  endif()
endforeach()

set(VANTLE_PACKAGE_NAME_tool vantle)
set(VANTLE_PACKAGE_NAME_runtime libvantle-platform0)
set(VANTLE_PACKAGE_NAME_dev libvantle-platform-dev)

# The Debian documents of one package: copyright, and the changelog compressed reproducibly.
set(vantle_changelog_outputs)
foreach(component ${vantle_packaged_components})
  set(package ${VANTLE_PACKAGE_NAME_${component}})
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  set(VANTLE_PACKAGE_NAME ${package})
  set(VANTLE_VERSION ${PROJECT_VERSION})
  set(changelog ${CMAKE_BINARY_DIR}/debian/${package}/changelog)
  configure_file(${VANTLE_DEBIAN_DIR}/changelog.in ${changelog} @ONLY)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${VANTLE_GZIP} -9 -n -c ${changelog} > ${changelog}.gz
    DEPENDS ${changelog} VERBATIM)
  list(APPEND vantle_changelog_outputs ${changelog}.gz)
  install(FILES ${VANTLE_DEBIAN_DIR}/copyright ${changelog}.gz DESTINATION ${doc_dir}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
if(vantle_changelog_outputs)
  add_custom_target(vantle_debian_changelogs ALL DEPENDS ${vantle_changelog_outputs})
endif()
foreach(component tool runtime)
  if(component IN_LIST vantle_packaged_components)
    set(package ${VANTLE_PACKAGE_NAME_${component}})
    install(FILES ${VANTLE_DEBIAN_DIR}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTLE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vantle_packaged_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from dpkg-shlibdeps reading the programs' and library's needs. registryd
# holds ICU from its static archives (docs/design.md), so no ICU package is needed at run time;
# building needs libicu-dev and icu-devtools (tests/debian-packages).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vantle)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "bash-completion")
# Nothing beyond the libraries, which dpkg-shlibdeps adds: the unit's reload is registryd's own.
# The policy file is a conffile: dpkg keeps the administrator's edits across upgrades and removes
# it on purge. Its folder is the one the install rules choose under /usr.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(VANTLE_PACKAGE_SYSCONFDIR "${CMAKE_INSTALL_SYSCONFDIR}")
else()
  set(VANTLE_PACKAGE_SYSCONFDIR "/${CMAKE_INSTALL_SYSCONFDIR}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/debian/vantle/conffiles
     "${VANTLE_PACKAGE_SYSCONFDIR}/vantle/registry.policy\n")
# The postinst checks the policy file, whose path it is given.
configure_file(${VANTLE_DEBIAN_DIR}/postinst ${CMAKE_BINARY_DIR}/debian/vantle/postinst @ONLY)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/vantle/postinst ${VANTLE_DEBIAN_DIR}/prerm ${VANTLE_DEBIAN_DIR}/postrm
    ${CMAKE_BINARY_DIR}/debian/vantle/conffiles)
# The first line is the synopsis; CPack indents the rest and turns the empty line into " .".
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "list, check and call the services of a local object registry
vantle is a command-line tool for the services that processes publish under
names in a registry: it lists them with their interface descriptors, tells
whether one name is registered, and sends one hand-made call to a service.

The package holds the tool, registryctl (the administrator's view of the
registry: a ping of a service's host, with JSON for scripts), the registry
daemon registryd with its systemd socket and service units (enabled and started
on installation), service-host (which publishes objects under names) with a
template unit that runs a host as a user's own, their manual pages, bash and
zsh completion, and the registry's policy file /etc/vantle/registry.policy,
which grants nothing as shipped.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvantle-platform0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for the packages with a shared library (only this one), so that programs built
# against it depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${VANTLE_DEBIAN_DIR}/libvantle-platform0/triggers ${VANTLE_DEBIAN_DIR}/libvantle-platform0/postinst
    ${VANTLE_DEBIAN_DIR}/libvantle-platform0/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "local object IPC platform of vantle, shared library
The platform lets processes publish objects under names in a registry and
call the objects of others over Unix sockets, with the caller's uid and pid
known to every object.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantle-platform-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config")
if(runtime IN_LIST vantle_packaged_components)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "local object IPC platform of vantle, development files
The platform lets processes publish objects under names in a registry and
call the objects of others over Unix sockets, with the caller's uid and pid
known to every object.

This package holds the C++20 headers, the static library and the pkg-config
file for writing services and clients.")

# `make package_source`: the tree as committed, without build folders.
set(CPACK_SOURCE_GENERATOR TGZ)
# Written into CPackSourceConfig.cmake, which reads each string again: hence the doubled escape.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")
include(CPack)

# --- Test in a booted system -------------------------------------------------------------------

if(BUILD_TESTING)
  # Boots a minimal Debian root with the packages installed (tests/system); label `system`, run
  # by ./test.sh as a stage of its own. Making the root the first time takes a minute or two.
  add_test(NAME system.booted_systemd
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/system/booted_systemd_test.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(system.booted_systemd PROPERTIES LABELS system SKIP_RETURN_CODE 77
                                                        TIMEOUT 1300 RUN_SERIAL ON)
endif()
