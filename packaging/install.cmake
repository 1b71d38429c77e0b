# The part of the installation that depends on where it goes, which only the
# install step knows (cmake --install --prefix, cpack): the service units
# name the installed executables, zsh looks in a place that depends on the
# prefix and the distribution, and a system install brings the hub's data
# directory. Set before this runs: VARNIX_PACKAGING_DIR, VARNIX_UNITS_DIR,
# VARNIX_DOCS_DIR, VARNIX_BINDIR, VARNIX_DATAROOTDIR.

function(varnix_dest out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

varnix_dest(VARNIX_BINDIR "${VARNIX_BINDIR}")
varnix_dest(datadir "${VARNIX_DATAROOTDIR}")

foreach(unit varnix.service varnix-hub.service)
  configure_file("${VARNIX_PACKAGING_DIR}/systemd/${unit}.in" "${VARNIX_UNITS_DIR}/${unit}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${VARNIX_UNITS_DIR}/varnix.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${VARNIX_UNITS_DIR}/varnix-hub.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" TYPE FILE
     FILES "${VARNIX_PACKAGING_DIR}/systemd/varnix-hub.sysusers" RENAME varnix-hub.conf)

# Debian's zsh reads packaged completions from vendor-completions; elsewhere,
# and under /usr/local on Debian too, site-functions is in zsh's fpath.
set(zshdir "${datadir}/zsh/site-functions")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND EXISTS /etc/debian_version)
  set(zshdir "${datadir}/zsh/vendor-completions")
endif()
file(INSTALL DESTINATION "${zshdir}" TYPE FILE FILES "${VARNIX_DOCS_DIR}/_varnix")

# A system install brings the directory of varnix-hub.service's hub (its
# StateDirectory); the service makes it itself when installed elsewhere.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/lib/varnix-hub")
endif()
