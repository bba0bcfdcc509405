# GoogleTest: the system's build for native targets, built from Debian's
# sources for the cross build.
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    # Debian's GoogleTest names its targets GTest::... itself from 1.11 on.
    if(NOT TARGET GTest::gtest)
        add_library(GTest::gtest ALIAS gtest)
        add_library(GTest::gtest_main ALIAS gtest_main)
    endif()

    # The Windows executables run under Wine. All tests of one ctest run
    # share one fresh prefix, copied from a template kept in the build tree
    # (making a prefix takes minutes under qemu, copying it a second), with
    # its wineserver and Wine's services started once by the fixture.
    set(KORVEX_WINE_RUN "${PROJECT_SOURCE_DIR}/scripts/wine-run")
    set(KORVEX_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine/run")
    set(KORVEX_WINE_TEMPLATE "${CMAKE_BINARY_DIR}/wine/template")
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KORVEX_WINE_RUN};--prefix;${KORVEX_WINE_PREFIX};--timeout;600")
    add_test(NAME wine_prefix_prepare
        COMMAND "${KORVEX_WINE_RUN}" --prepare "${KORVEX_WINE_PREFIX}" --template "${KORVEX_WINE_TEMPLATE}")
    add_test(NAME wine_prefix_finish COMMAND "${KORVEX_WINE_RUN}" --finish "${KORVEX_WINE_PREFIX}")
    set_tests_properties(wine_prefix_prepare PROPERTIES FIXTURES_SETUP wine TIMEOUT 900)
    set_tests_properties(wine_prefix_finish PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120)
else()
    find_package(GTest REQUIRED)
endif()

# korvex_test(NAME src... LIBS lib...): one test executable per module.
function(korvex_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main korvex_warnings)
    if(CMAKE_CROSSCOMPILING)
        # Under the emulator, one process per executable: starting Wine is slow.
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
    endif()
endfunction()

# Gives every test of the calling directory the product's version in
# KORVEX_VERSION, as the tests of the whole program expect it in replies and
# files: the project's own, never written out in a test. Deferred to the end
# of the directory, so that it sees every test however the file ends.
function(korvex_tests_know_version)
    cmake_language(DEFER CALL _korvex_tests_know_version)
endfunction()
function(_korvex_tests_know_version)
    get_property(_tests DIRECTORY PROPERTY TESTS)
    if(_tests)
        set_property(TEST ${_tests} APPEND PROPERTY ENVIRONMENT "KORVEX_VERSION=${PROJECT_VERSION}")
    endif()
endfunction()
