# Installed files beside the executables (documentation, man pages, shell completions) and the
# Debian package built by `cpack -G DEB` (or `cmake --build <dir> --target package`).
#
# Layout under the install prefix:
#   bin/alert-monitor, bin/alert-feed                 (installed by their own targets)
#   share/doc/alert-monitor/alert-monitor.toml.example, README.md, copyright, changelog.Debian.gz
#   share/man/man1/alert-monitor.1.gz, alert-feed.1.gz
#   share/man/man5/alert-monitor.toml.5.gz
#   share/bash-completion/completions/alert-monitor
#   share/zsh/vendor-completions/_alert-monitor
#   share/fish/vendor_completions.d/alert-monitor.fish
include(GNUInstallDirs)

set(AM_PKG_NAME alert-monitor)
set(AM_PKG_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(AM_PKG_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${AM_PKG_NAME})

# alert-feed, the local demo server, ships with the monitor; its own directory has no install
# rule of its own.
if(TARGET alert_feed)
  install(TARGETS alert_feed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES
  ${AM_PKG_SOURCE_DIR}/packaging/alert-monitor.toml.example
  ${AM_PKG_SOURCE_DIR}/packaging/copyright
  ${AM_PKG_SOURCE_DIR}/README.md
  DESTINATION ${AM_PKG_DOCDIR})

# Man pages are compressed at build time (gzip -n: no name or time stamp, so the bytes only
# depend on the source); without gzip they are installed as they are.
set(AM_MAN_PAGES alert-monitor.1 alert-feed.1 alert-monitor.toml.5)
find_program(AM_GZIP gzip)
set(_am_man_outputs)
foreach(_page IN LISTS AM_MAN_PAGES)
  string(REGEX MATCH "[0-9]$" _section ${_page})
  set(_src ${AM_PKG_SOURCE_DIR}/docs/${_page})
  if(AM_GZIP)
    set(_out ${CMAKE_BINARY_DIR}/man/${_page}.gz)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${AM_GZIP} -9 -n -c ${_src} > ${_out}
      DEPENDS ${_src}
      COMMENT "Compressing man page ${_page}"
      VERBATIM)
    list(APPEND _am_man_outputs ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
  else()
    install(FILES ${_src} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
  endif()
endforeach()
if(_am_man_outputs)
  add_custom_target(am_man_pages ALL DEPENDS ${_am_man_outputs})
endif()

# The Debian changelog, compressed as Debian policy wants it.
if(AM_GZIP)
  set(_am_changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${_am_changelog}
    COMMAND ${AM_GZIP} -9 -n -c ${AM_PKG_SOURCE_DIR}/packaging/changelog.Debian > ${_am_changelog}
    DEPENDS ${AM_PKG_SOURCE_DIR}/packaging/changelog.Debian
    VERBATIM)
  add_custom_target(am_changelog ALL DEPENDS ${_am_changelog})
  install(FILES ${_am_changelog} DESTINATION ${AM_PKG_DOCDIR})
endif()

install(FILES ${AM_PKG_SOURCE_DIR}/packaging/completions/alert-monitor.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME alert-monitor)
install(FILES ${AM_PKG_SOURCE_DIR}/packaging/completions/_alert-monitor
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${AM_PKG_SOURCE_DIR}/packaging/completions/alert-monitor.fish
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

# Debian package. Depends is computed by dpkg-shlibdeps (package dpkg-dev) from the libraries
# the installed executables actually link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AM_PKG_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvenor")
set(CPACK_PACKAGE_CONTACT "Halvenor alert monitor maintainers <alert-monitor@halvenor.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Real-time terminal display of trading alerts")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${AM_PKG_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${AM_PKG_NAME})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary first and indents the rest as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"alert-monitor shows the trading platform's graded alerts (high and low of
day breaks, volume acceleration, reversals and squeezes) in a colour-coded
table that it redraws in place in the terminal, with a bell for tier A
alerts and a news line when breaking news is known for the symbol.

Alerts arrive from the platform's alert server over WebSocket or QUIC, or
straight from its RabbitMQ broker over AMQP 0-9-1.

The package also holds alert-feed, a local alert server for demonstrations.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
