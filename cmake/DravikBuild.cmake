# Compiler set-up shared by every target: warnings, debug information, unity build, linker,
# compiler cache.

add_compile_options(-Wall -Wextra)
# Every source here is the project's own: a warning is a fault to mend, not noise. CI and the
# test build (tools/build.sh) turn this on so that a new warning fails the run; it stays off
# for a package build, where another compiler may warn about what this one does not.
option(DRAVIK_WARNINGS_AS_ERRORS "Fail the build on any compiler warning" OFF)
if(DRAVIK_WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
endif()
add_compile_definitions(
    QT_NO_CAST_TO_ASCII
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER
    QT_MESSAGELOGCONTEXT
    QT_DISABLE_DEPRECATED_BEFORE=0x050F00
)

# Build speed. The defaults are the lean build that CI and everyday work use: line-level
# debug information and a unity build. For a debugger, configure with
# -DCMAKE_BUILD_TYPE=Debug or -DDRAVIK_DEBUG_INFO=full (see README, "Build and test").

# Debug information: `full` is -g; `lines` (-g1) keeps function names and line numbers, enough
# for a backtrace of a crash or a failed test, at a fraction of the compile, link and disk
# cost of -g; `none` is -g0. Empty: full for a Debug build, lines otherwise. The option comes
# after the build type's own flags, and GCC takes the last -g option.
set(DRAVIK_DEBUG_INFO "" CACHE STRING "Debug information: full (-g), lines (-g1) or none (-g0); empty: full for Debug builds, lines otherwise")
set_property(CACHE DRAVIK_DEBUG_INFO PROPERTY STRINGS "" full lines none)
set(_dravik_debug "${DRAVIK_DEBUG_INFO}")
if(_dravik_debug STREQUAL "")
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
        set(_dravik_debug full)
    else()
        set(_dravik_debug lines)
    endif()
endif()
if(_dravik_debug STREQUAL "lines")
    add_compile_options(-g1)
elseif(_dravik_debug STREQUAL "none")
    add_compile_options(-g0)
elseif(NOT _dravik_debug STREQUAL "full")
    message(FATAL_ERROR "DRAVIK_DEBUG_INFO must be full, lines or none, not '${DRAVIK_DEBUG_INFO}'")
endif()

# Unity build: the sources of a target are compiled in batches, one translation unit per
# batch, so that each batch parses the Qt headers once. The sources of a batch share one file
# scope: two file-local helpers of one name (in anonymous namespaces or static) in one target
# clash. CI builds this way, so a clash fails its build; README, "Build and test", says how
# to fix one. -DDRAVIK_UNITY_BUILD=OFF compiles one object per source file.
option(DRAVIK_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${DRAVIK_UNITY_BUILD})
if(DRAVIK_UNITY_BUILD)
    # In a batch every source is an included file, for which GCC warns about each lambda or
    # type that uses a type of the source's anonymous namespace; that is what such
    # namespaces are for.
    add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endif()
# 0 puts all sources of a target into one batch: a build with
# -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 shows every clash of a target at once.
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (0: all of a target)")
message(STATUS "Debug information: ${_dravik_debug}; unity build: ${DRAVIK_UNITY_BUILD} (batches of ${CMAKE_UNITY_BUILD_BATCH_SIZE})")

# Linker: lld (Debian lld, tools/deps/base.txt) links the many test programs several times
# faster than the default linker; the default one is used where lld is missing.
include(CheckLinkerFlag)
find_program(DRAVIK_LLD ld.lld)
if(DRAVIK_LLD)
    check_linker_flag(CXX -fuse-ld=lld DRAVIK_HAVE_LLD)
endif()
if(DRAVIK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# Compiler cache: clones in other folders share entries because paths are made
# relative to the source folder (precompiled headers excepted, see ccache-launch.sh).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(_ccache_env
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    set(_ccache_launch ${CMAKE_COMMAND} -E env ${_ccache_env} sh ${CMAKE_CURRENT_LIST_DIR}/ccache-launch.sh
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launch})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launch})
endif()

# No precompiled headers: a header of the whole QtCore, QtNetwork and QtWidgets modules
# (140-280 MB) cost more to load in every source than the headers a source includes cost to
# parse (bench/RESULTS.md, "Build"); with the unity build each batch parses them once.

# Every test, and every program of this build a test starts, runs with the environment guard
# (test/support/environmentguard.c): a write to the environment while threads run aborts.
# Qt's test library marks the environment as it starts (QT_QTESTLIB_RUNNING=1), when a web
# engine or a bus may already run threads: marked beforehand, that write changes nothing.
set(DRAVIK_TEST_PRELOAD "LD_PRELOAD=$<TARGET_FILE:dravik_environmentguard>" "QT_QTESTLIB_RUNNING=1")

# What tools/xvfb-private.sh needs to give a test an X server of its own (Debian xvfb).
find_program(DRAVIK_XVFB Xvfb)
find_program(DRAVIK_XAUTH xauth)
if(DRAVIK_XVFB AND DRAVIK_XAUTH)
    set(DRAVIK_PRIVATE_XVFB ON)
else()
    set(DRAVIK_PRIVATE_XVFB OFF)
endif()

# Gives a test program's QTRY_* waits without a time-out of their own a bound that holds on
# a loaded machine (test/support/loadedwait.h, included before every source).
function(dravik_test_waits target)
    target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/test/support/loadedwait.h)
endfunction()

# Sets _watchdog in the caller to the environment that gives Qt Test's watchdog the entry's
# own time-out of <seconds>. Its thread must see each test function start to count from it;
# on a machine whose processors are taken by others it misses the starts, counts from the
# first function and ends a program whose functions passed five minutes together (seen:
# "function time: 32165ms, total time: 300007ms"). CTest's time-out stays the bound.
macro(dravik_test_watchdog seconds)
    set(_watchdog "QTEST_FUNCTION_TIMEOUT=${seconds}000")
endmacro()

# dravik_add_qtest(NAME <name> SOURCES <files...> LIBRARIES <targets...> [GUI] [PRIVATE_BUS] [XVFB]
#                  [ARGS <test functions...>] [LABELS <labels...>])
# Adds one Qt Test executable and registers it with CTest (with ARGS, only those test
# functions; dravik_add_qtest_run registers the others). XVFB: every test function needs a
# real X server, so the program is registered only through dravik_add_xvfb_test.
function(dravik_add_qtest)
    cmake_parse_arguments(T "GUI;PRIVATE_BUS;XVFB" "NAME;TIMEOUT" "SOURCES;LIBRARIES;LABELS;ARGS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt5::Test ${T_LIBRARIES})
    # The code under test keeps its build type's optimisation (the libraries); the test
    # program's own code is compiled at -O1, which took a fifth less time than -O2 for the
    # largest test (bench/RESULTS.md, "Build") and keeps GCC's warnings that need an optimiser.
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
        target_compile_options(${T_NAME} PRIVATE -O1)
    endif()
    target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/test/support)
    dravik_test_waits(${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(T_XVFB)
        dravik_add_xvfb_test(NAME ${T_NAME} TARGET ${T_NAME} ARGS ${T_ARGS} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS})
        return()
    endif()
    set(_bus)
    if(T_PRIVATE_BUS)
        set(_bus PRIVATE_BUS)
    endif()
    dravik_add_qtest_run(NAME ${T_NAME} TARGET ${T_NAME} ARGS ${T_ARGS} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS} ${_bus})
endfunction()

# dravik_add_qtest_run(NAME <name> TARGET <test executable> [ARGS <test functions...>]
#                      [TIMEOUT <s>] [LABELS <labels...>] [PRIVATE_BUS])
# Registers a Qt Test executable (or some of its test functions) with CTest, without an X
# server: a program whose functions take long together runs as several entries, which a
# loaded machine runs side by side.
function(dravik_add_qtest_run)
    cmake_parse_arguments(T "PRIVATE_BUS" "NAME;TARGET;TIMEOUT" "ARGS;LABELS" ${ARGN})
    if(T_PRIVATE_BUS)
        # Tests that put services of their own on the session bus get a bus of their own,
        # so that no other test running beside them sees those services.
        find_program(DRAVIK_DBUS_RUN_SESSION dbus-run-session REQUIRED)
        add_test(NAME ${T_NAME} COMMAND ${DRAVIK_DBUS_RUN_SESSION} -- $<TARGET_FILE:${T_TARGET}> ${T_ARGS})
    else()
        add_test(NAME ${T_NAME} COMMAND ${T_TARGET} ${T_ARGS})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # Every test gets its own home, configuration, cache and registry folders, so tests
    # never touch the user's real ones and never see each other's files (Qt's test mode,
    # for one, puts its folders under the home, whatever XDG_CONFIG_HOME says).
    dravik_test_watchdog(${T_TIMEOUT})
    set(_home ${CMAKE_BINARY_DIR}/test-home/${T_NAME})
    file(MAKE_DIRECTORY ${_home}/home)
    set(_env
        "QT_QPA_PLATFORM=offscreen"
        "LC_ALL=C.UTF-8"
        "HOME=${_home}/home"
        "XDG_CONFIG_HOME=${_home}/config"
        "XDG_CACHE_HOME=${_home}/cache"
        "XDG_DATA_HOME=${_home}/data"
        "XDG_STATE_HOME=${_home}/state"
        "DRAVIK_REGISTRY_HKCU=${_home}/registry/hkcu.json"
        "DRAVIK_REGISTRY_HKLM=${_home}/registry/hklm.json"
        "DRAVIK_REGISTRY_HKCU_POLICY=${_home}/registry/hkcu-policy.json"
        # The GUI programs a test starts never ask the real update server.
        "TBK_UPDATE_URL=http://./"
        ${_watchdog}
        ${DRAVIK_TEST_PRELOAD})
    set_tests_properties(${T_NAME} PROPERTIES
        ENVIRONMENT "${_env}"
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}")
endfunction()

# dravik_check_test_functions(SOURCE <file> FUNCTIONS <test functions...>)
# Stops the configuration when a test function of SOURCE (a "void name()" slot, its data,
# init and cleanup functions aside) is not among FUNCTIONS: a program registered as several
# entries by test function would otherwise leave a new function unrun.
function(dravik_check_test_functions)
    cmake_parse_arguments(T "" "SOURCE" "FUNCTIONS" ${ARGN})
    file(STRINGS ${T_SOURCE} _slots REGEX "^    void [A-Za-z0-9_]+\\(\\)$")
    foreach(_slot IN LISTS _slots)
        string(REGEX REPLACE "^    void ([A-Za-z0-9_]+)\\(\\)$" "\\1" _name "${_slot}")
        if(_name MATCHES "_data$" OR _name MATCHES "^(init|cleanup|initTestCase|cleanupTestCase)$")
            continue()
        endif()
        set(_listed FALSE)
        foreach(_function IN LISTS T_FUNCTIONS)
            string(REGEX REPLACE ":.*" "" _function "${_function}")
            if(_function STREQUAL _name)
                set(_listed TRUE)
            endif()
        endforeach()
        if(NOT _listed)
            message(FATAL_ERROR "${T_SOURCE}: the test function ${_name} runs in no CTest entry; name it in one")
        endif()
    endforeach()
endfunction()

# dravik_add_xvfb_test(NAME <name> TARGET <test executable> [ARGS <test functions...>]
#                      [TIMEOUT <s>] [ENVIRONMENT <extra...>] [RESOURCE_LOCK <lock>] [LABELS <labels...>]
#                      [PRIVATE_BUS])
# Runs a Qt Test executable (or some of its test functions) under a private Xvfb for what
# needs a real X server: screenshots, the tray, the web view. Its own home, configuration,
# cache and registry folders, like every test. Without Xvfb nothing is registered.
function(dravik_add_xvfb_test)
    cmake_parse_arguments(T "PRIVATE_BUS" "NAME;TARGET;TIMEOUT;RESOURCE_LOCK" "ARGS;ENVIRONMENT;LABELS" ${ARGN})
    if(NOT DRAVIK_PRIVATE_XVFB)
        message(STATUS "${T_NAME} needs Xvfb and xauth (Debian xvfb); it is not run")
        return()
    endif()
    set(_bus)
    if(T_PRIVATE_BUS)
        # As for dravik_add_qtest: the services the test plays are seen by no other test.
        find_program(DRAVIK_DBUS_RUN_SESSION dbus-run-session REQUIRED)
        set(_bus ${DRAVIK_DBUS_RUN_SESSION} --)
    endif()
    add_test(NAME ${T_NAME}
        COMMAND bash ${CMAKE_SOURCE_DIR}/tools/xvfb-private.sh ${_bus} $<TARGET_FILE:${T_TARGET}> ${T_ARGS})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    dravik_test_watchdog(${T_TIMEOUT})
    set(_home ${CMAKE_BINARY_DIR}/test-home/${T_NAME})
    file(MAKE_DIRECTORY ${_home}/home)
    set(_env
        "QT_QPA_PLATFORM=xcb"
        "LC_ALL=C.UTF-8"
        "HOME=${_home}/home"
        "XDG_CONFIG_HOME=${_home}/config"
        "XDG_CACHE_HOME=${_home}/cache"
        "XDG_DATA_HOME=${_home}/data"
        "XDG_STATE_HOME=${_home}/state"
        "DRAVIK_REGISTRY_HKCU=${_home}/registry/hkcu.json"
        "DRAVIK_REGISTRY_HKLM=${_home}/registry/hklm.json"
        "DRAVIK_REGISTRY_HKCU_POLICY=${_home}/registry/hkcu-policy.json"
        ${_watchdog}
        ${DRAVIK_TEST_PRELOAD}
        ${T_ENVIRONMENT})
    if(NOT T_LABELS)
        set(T_LABELS gui screenshots)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES
        ENVIRONMENT "${_env}"
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}")
    if(T_RESOURCE_LOCK)
        set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
endfunction()
