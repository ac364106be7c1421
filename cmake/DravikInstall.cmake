# Installation layout (GNU directories). The installed files find one another through
# paths relative to their own location, so an installation works under any prefix:
# `cmake --install build --prefix <folder>`, DESTDIR staging or a package.
#
#   programs     <bindir>                             dravik_drivecmd
#   libraries    <libdir>                             libdravik_raroz_dodad, libdravik_vedurazer
#   plug-ins     <libdir>/dravik_raroz/plugins        the virtual-file plug-ins
#   system list  <sysconfdir>/dravik_raroz            sync-exclude.lst
#   man pages    <mandir>/man1
#
# A package for /usr passes -DCMAKE_INSTALL_SYSCONFDIR=/etc as usual, so that the list
# goes to /etc/dravik_raroz (the programs find it there through the same relative path).

include(GNUInstallDirs)

set(DRAVIK_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/dravik_raroz/plugins")
set(DRAVIK_INSTALL_CONFIGDIR "${CMAKE_INSTALL_SYSCONFDIR}/dravik_raroz")

function(_dravik_install_full out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
_dravik_install_full(_dravik_bindir "${CMAKE_INSTALL_BINDIR}")
_dravik_install_full(_dravik_libdir "${CMAKE_INSTALL_LIBDIR}")
_dravik_install_full(_dravik_plugindir "${DRAVIK_INSTALL_PLUGINDIR}")
_dravik_install_full(DRAVIK_INSTALL_FULL_CONFIGDIR "${DRAVIK_INSTALL_CONFIGDIR}")

# The relative paths the programs and libraries look along at run time.
file(RELATIVE_PATH DRAVIK_LIBDIR_FROM_BINDIR "${_dravik_bindir}" "${_dravik_libdir}")
file(RELATIVE_PATH DRAVIK_LIBDIR_FROM_PLUGINDIR "${_dravik_plugindir}" "${_dravik_libdir}")
file(RELATIVE_PATH DRAVIK_PLUGINDIR_FROM_LIBDIR "${_dravik_libdir}" "${_dravik_plugindir}")
file(RELATIVE_PATH DRAVIK_CONFIGDIR_FROM_BINDIR "${_dravik_bindir}" "${DRAVIK_INSTALL_FULL_CONFIGDIR}")

# dravik_install(<target> PROGRAM|LIBRARY|PLUGIN): installs a target in its folder, with
# an RPATH that finds the project's libraries from there.
function(dravik_install target kind)
    if(kind STREQUAL "PROGRAM")
        install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
        set(_rpath "$ORIGIN/${DRAVIK_LIBDIR_FROM_BINDIR}")
    elseif(kind STREQUAL "LIBRARY")
        # No headers are installed, so neither is the development link.
        install(TARGETS ${target} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_SKIP)
        set(_rpath "$ORIGIN")
    elseif(kind STREQUAL "PLUGIN")
        install(TARGETS ${target} LIBRARY DESTINATION "${DRAVIK_INSTALL_PLUGINDIR}")
        set(_rpath "$ORIGIN/${DRAVIK_LIBDIR_FROM_PLUGINDIR}")
    else()
        message(FATAL_ERROR "dravik_install: unknown kind ${kind}")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_rpath}")
endfunction()
