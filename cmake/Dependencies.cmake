# Header-only dependencies from Debian's packages.
#
# The native build finds them in the system include directory. The mingw build
# must not see the host's /usr/include (its C library headers would shadow
# mingw's), so it gets a private directory holding links to exactly these
# libraries and nothing else.
set(KORVEX_HOST_INCLUDE "/usr/include" CACHE PATH "Where Debian puts the header-only libraries")

set(_korvex_libs boost tl nlohmann kainjow stb)
if(CMAKE_CROSSCOMPILING)
    set(_stage "${CMAKE_BINARY_DIR}/host-headers")
    file(MAKE_DIRECTORY "${_stage}")
    foreach(lib IN LISTS _korvex_libs)
        if(NOT EXISTS "${KORVEX_HOST_INCLUDE}/${lib}")
            message(FATAL_ERROR "${KORVEX_HOST_INCLUDE}/${lib} is missing: run scripts/setup")
        endif()
        file(CREATE_LINK "${KORVEX_HOST_INCLUDE}/${lib}" "${_stage}/${lib}" SYMBOLIC)
    endforeach()
    set(_deps_include "${_stage}")
else()
    foreach(lib IN LISTS _korvex_libs)
        if(NOT EXISTS "${KORVEX_HOST_INCLUDE}/${lib}")
            message(FATAL_ERROR "${KORVEX_HOST_INCLUDE}/${lib} is missing: run scripts/setup")
        endif()
    endforeach()
    set(_deps_include "${KORVEX_HOST_INCLUDE}")
endif()

file(STRINGS "${KORVEX_HOST_INCLUDE}/boost/version.hpp" _boost_line REGEX "define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" _boost_version "${_boost_line}")
if(_boost_version LESS 108100)
    message(FATAL_ERROR "Boost ${_boost_version} found, 1.81 or newer needed: run scripts/setup")
endif()

# tl::expected, nlohmann-json, mustache and stb (PNG read and written).
add_library(korvex_deps INTERFACE)
target_include_directories(korvex_deps SYSTEM INTERFACE "${_deps_include}")

# Boost.Asio and Beast, header-only, compiled once in core/asio.
add_library(korvex_boost INTERFACE)
target_include_directories(korvex_boost SYSTEM INTERFACE "${_deps_include}")
target_compile_definitions(korvex_boost INTERFACE
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME
    BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
find_package(Threads REQUIRED)
target_link_libraries(korvex_boost INTERFACE Threads::Threads)
if(WIN32)
    target_link_libraries(korvex_boost INTERFACE ws2_32 mswsock bcrypt)
endif()

# zint, which draws the QR codes and barcodes that a printer cannot draw
# itself. Debian's library natively; for the cross build, the static library
# that scripts/setup cross-builds from Debian's source package into a cache
# outside the tree.
add_library(korvex_zint INTERFACE)
if(CMAKE_CROSSCOMPILING)
    set(KORVEX_ZINT_MINGW "$ENV{HOME}/.cache/korvex/zint-i686-w64-mingw32" CACHE PATH
        "Where scripts/setup installs zint cross-built for 32-bit Windows")
    if(NOT EXISTS "${KORVEX_ZINT_MINGW}/include/zint.h" OR NOT EXISTS "${KORVEX_ZINT_MINGW}/lib/libzint-static.a")
        message(FATAL_ERROR "zint for mingw is missing from ${KORVEX_ZINT_MINGW}: run scripts/setup")
    endif()
    target_include_directories(korvex_zint SYSTEM INTERFACE "${KORVEX_ZINT_MINGW}/include")
    target_link_libraries(korvex_zint INTERFACE "${KORVEX_ZINT_MINGW}/lib/libzint-static.a")
else()
    find_library(KORVEX_ZINT_LIBRARY zint)
    if(NOT KORVEX_ZINT_LIBRARY OR NOT EXISTS "${KORVEX_HOST_INCLUDE}/zint.h")
        message(FATAL_ERROR "zint is missing: run scripts/setup")
    endif()
    target_link_libraries(korvex_zint INTERFACE "${KORVEX_ZINT_LIBRARY}")
endif()
