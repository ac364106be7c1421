# Installation layout (GNU directories). The installed files find one another through
# paths relative to their own location, so an installation works under any prefix:
# `cmake --install build --prefix <folder>`, DESTDIR staging or a package.
#
#   programs     <bindir>                             dravik_drivecmd, dravik_raroz
#   libraries    <libdir>/dravik_raroz                libdravik_raroz_dodad, libdravik_vedurazer
#   plug-ins     <libdir>/dravik_raroz/plugins        the virtual-file plug-ins
#   translations <datadir>/dravik_raroz/i18n          the GUI program's catalogues
#   system list  <sysconfdir>/dravik_raroz            sync-exclude.lst
#   man pages    <mandir>/man1                        dravik_drivecmd(1), dravik_raroz(1)
#
# The two libraries are the programs' own (no headers, no development link): they live in
# the program's private library folder, as an application's package keeps them, and the
# programs reach them through their RUNPATH, never through the public library folder.
#
# A package for /usr passes -DCMAKE_INSTALL_SYSCONFDIR=/etc as usual, so that the list
# goes to /etc/dravik_raroz (the programs find it there through the same relative path).

include(GNUInstallDirs)

set(DRAVIK_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/dravik_raroz")
set(DRAVIK_INSTALL_PLUGINDIR "${DRAVIK_INSTALL_PRIVATE_LIBDIR}/plugins")
set(DRAVIK_INSTALL_TRANSLATIONDIR "${CMAKE_INSTALL_DATADIR}/dravik_raroz/i18n")
set(DRAVIK_INSTALL_CONFIGDIR "${CMAKE_INSTALL_SYSCONFDIR}/dravik_raroz")

function(_dravik_install_full out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
_dravik_install_full(_dravik_bindir "${CMAKE_INSTALL_BINDIR}")
_dravik_install_full(_dravik_libdir "${DRAVIK_INSTALL_PRIVATE_LIBDIR}")
_dravik_install_full(_dravik_plugindir "${DRAVIK_INSTALL_PLUGINDIR}")
_dravik_install_full(DRAVIK_INSTALL_FULL_CONFIGDIR "${DRAVIK_INSTALL_CONFIGDIR}")
_dravik_install_full(_dravik_translationdir "${DRAVIK_INSTALL_TRANSLATIONDIR}")

# The relative paths the programs and libraries look along at run time.
file(RELATIVE_PATH DRAVIK_LIBDIR_FROM_BINDIR "${_dravik_bindir}" "${_dravik_libdir}")
file(RELATIVE_PATH DRAVIK_LIBDIR_FROM_PLUGINDIR "${_dravik_plugindir}" "${_dravik_libdir}")
file(RELATIVE_PATH DRAVIK_PLUGINDIR_FROM_LIBDIR "${_dravik_libdir}" "${_dravik_plugindir}")
file(RELATIVE_PATH DRAVIK_CONFIGDIR_FROM_BINDIR "${_dravik_bindir}" "${DRAVIK_INSTALL_FULL_CONFIGDIR}")
file(RELATIVE_PATH DRAVIK_TRANSLATIONDIR_FROM_BINDIR "${_dravik_bindir}" "${_dravik_translationdir}")

# dravik_install(<target> PROGRAM|LIBRARY|PLUGIN): installs a target in its folder, with
# an RPATH that finds the project's libraries from there.
function(dravik_install target kind)
    if(kind STREQUAL "PROGRAM")
        install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
        set(_rpath "$ORIGIN/${DRAVIK_LIBDIR_FROM_BINDIR}")
    elseif(kind STREQUAL "LIBRARY")
        # No headers are installed, so neither is the development link.
        install(TARGETS ${target} LIBRARY DESTINATION "${DRAVIK_INSTALL_PRIVATE_LIBDIR}" NAMELINK_SKIP)
        set(_rpath "$ORIGIN")
    elseif(kind STREQUAL "PLUGIN")
        install(TARGETS ${target} LIBRARY DESTINATION "${DRAVIK_INSTALL_PLUGINDIR}")
        set(_rpath "$ORIGIN/${DRAVIK_LIBDIR_FROM_PLUGINDIR}")
    else()
        message(FATAL_ERROR "dravik_install: unknown kind ${kind}")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_rpath}")
endfunction()

# The release date (DRAVIK_BUILD_ID, YYYYMMDD) in seconds since 1970 (UTC midnight).
function(_dravik_release_epoch out)
    if(NOT DRAVIK_BUILD_ID MATCHES "^([0-9][0-9][0-9][0-9])([0-9][0-9])([0-9][0-9])$")
        message(FATAL_ERROR "DRAVIK_BUILD_ID must be the release date, YYYYMMDD, not '${DRAVIK_BUILD_ID}'")
    endif()
    set(_y ${CMAKE_MATCH_1})
    # A leading 1 keeps "08" from reading as an octal number.
    math(EXPR _m "1${CMAKE_MATCH_2} - 100")
    math(EXPR _d "1${CMAKE_MATCH_3} - 100")
    # Days from the civil date, with the year counted from March so that a leap day
    # comes last.
    if(_m LESS_EQUAL 2)
        math(EXPR _y "${_y} - 1")
        math(EXPR _m "${_m} + 9")
    else()
        math(EXPR _m "${_m} - 3")
    endif()
    math(EXPR _days "${_y} * 365 + ${_y} / 4 - ${_y} / 100 + ${_y} / 400 + (153 * ${_m} + 2) / 5 + ${_d} - 1 - 719468")
    math(EXPR _seconds "${_days} * 86400")
    set(${out} ${_seconds} PARENT_SCOPE)
endfunction()

# dravik_man_page(<program target> <help2man include template> <sed script> <NAME line>):
# makes the program's manual page from its own help text with help2man and installs it.
# help2man reads the help through a small filter (the sed script) that only reshapes it
# into the form help2man parses: a tag, two spaces, the text. The page names the system
# exclude list by the token @DRAVIK_MAN_CONFIGDIR@, replaced when it is installed, so that
# it names the folder of the installation, also one made with `--prefix`.
# The page is dated by SOURCE_DATE_EPOCH when the build has one (a distribution's package
# build), else by the release date: two builds of one source make the same page.
function(dravik_man_page target include_template filter name_line)
    find_program(HELP2MAN_PROGRAM help2man REQUIRED)
    set(_dir ${CMAKE_CURRENT_BINARY_DIR})
    set(DRAVIK_MAN_CONFIGDIR "@DRAVIK_MAN_CONFIGDIR@")
    configure_file(${include_template} ${_dir}/${target}.h2m @ONLY)
    # The filter carries the program's name: help2man names the page after what it runs.
    set(_wrapper ${_dir}/help2man/${target})
    file(GENERATE OUTPUT ${_wrapper}
        CONTENT "#!/bin/sh\n\"$<TARGET_FILE:${target}>\" \"$@\" 2>/dev/null | sed -f \"${filter}\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    _dravik_release_epoch(_release_epoch)
    # A home of its own: the GUI program may create its local sockets and settings folder
    # before it prints its help, and a package build has no home to write to.
    set(_home ${_dir}/${target}-manhome)
    set(_man ${_dir}/${target}.1)
    add_custom_command(OUTPUT ${_man}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_home}
        COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_RUNTIME_DIR --unset=DISPLAY --unset=WAYLAND_DISPLAY
            LC_ALL=C.UTF-8 LANGUAGE= QT_QPA_PLATFORM=offscreen HOME=${_home} XDG_CONFIG_HOME=${_home}/config
            XDG_CACHE_HOME=${_home}/cache XDG_STATE_HOME=${_home}/state XDG_DATA_HOME=${_home}/data
            sh -c "SOURCE_DATE_EPOCH=\"\${SOURCE_DATE_EPOCH:-${_release_epoch}}\" exec \"$0\" \"$@\""
            ${HELP2MAN_PROGRAM} --no-info
            --name "${name_line}"
            --version-string ${PROJECT_VERSION}
            --include ${_dir}/${target}.h2m
            --output ${_man} ${_wrapper}
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${_home}
        DEPENDS ${target} ${_dir}/${target}.h2m ${filter}
        COMMENT "Making the manual page of ${target}"
        VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${_man})
    install(CODE "
        set(DRAVIK_MAN_PAGE \"${_man}\")
        set(DRAVIK_MAN_INSTALL_CONFIGDIR \"${DRAVIK_INSTALL_CONFIGDIR}\")
        set(DRAVIK_MAN_INSTALL_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
        include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/DravikInstallManPage.cmake\")
    ")
endfunction()
