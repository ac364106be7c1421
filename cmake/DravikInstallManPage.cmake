# Installs one manual page made at build time (dravik_man_page in DravikInstall.cmake), with
# the system exclude list named where this installation puts it. `cmake --install` runs it
# with DRAVIK_MAN_PAGE (the page), DRAVIK_MAN_INSTALL_CONFIGDIR and DRAVIK_MAN_INSTALL_MANDIR
# (the folders as configured, absolute or relative to the prefix) set.

# The installation scripts run with no policy set: without this, "@...@" in a quoted
# argument would be read as a variable.
cmake_policy(VERSION 3.21)

# The folders as file(INSTALL) takes them: below the prefix unless absolute, and a relative
# prefix counts from the working folder. The page names an absolute path, which means the
# same wherever the page is read.
foreach(_dravik_kind CONFIGDIR MANDIR)
    set(_dravik_folder "${DRAVIK_MAN_INSTALL_${_dravik_kind}}")
    if(NOT IS_ABSOLUTE "${_dravik_folder}")
        set(_dravik_folder "${CMAKE_INSTALL_PREFIX}/${_dravik_folder}")
    endif()
    get_filename_component(_dravik_${_dravik_kind} "${_dravik_folder}" ABSOLUTE)
endforeach()

get_filename_component(_dravik_name "${DRAVIK_MAN_PAGE}" NAME)
file(READ "${DRAVIK_MAN_PAGE}" _dravik_page)
string(REPLACE "@DRAVIK_MAN_CONFIGDIR@" "${_dravik_CONFIGDIR}" _dravik_page "${_dravik_page}")
# The filled-in page is written beside its destination under a name of its own, not in the
# build folder: installations into other folders may run at the same time (the tests' do)
# and would write one file in turn, and an installation as root (sudo) would leave files
# there that the build's owner cannot replace.
set(_dravik_destination "$ENV{DESTDIR}${_dravik_MANDIR}/man1")
string(RANDOM LENGTH 12 _dravik_tag)
set(_dravik_staged "${_dravik_destination}/.${_dravik_name}.${_dravik_tag}")
file(WRITE "${_dravik_staged}" "${_dravik_page}")
file(INSTALL "${_dravik_staged}" DESTINATION "${_dravik_MANDIR}/man1" RENAME "${_dravik_name}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE "${_dravik_staged}")
