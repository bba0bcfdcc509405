# Windows-only settings of the executable.
enable_language(RC)

# Version block, icon group and manifest, made with the project's version.
set(_resources "${CMAKE_CURRENT_LIST_DIR}/resources")
set(KORVEX_ICON "${_resources}/korvex-bridge.ico")
set(KORVEX_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/korvex-bridge.manifest")
configure_file("${_resources}/korvex-bridge.manifest.in" "${KORVEX_MANIFEST}" @ONLY)
configure_file("${_resources}/korvex-bridge.rc.in" "${CMAKE_CURRENT_BINARY_DIR}/korvex-bridge.rc" @ONLY)
target_sources(korvex-bridge PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/korvex-bridge.rc")
set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/korvex-bridge.rc" APPEND PROPERTY OBJECT_DEPENDS
    "${KORVEX_ICON}" "${KORVEX_MANIFEST}")

# The graphical subsystem: starting the program opens no console window.
# Standard output and error still reach a caller that redirects them
# (platform::ConnectStdStreams). The test executables stay console programs.
target_link_options(korvex-bridge PRIVATE -mwindows)

# Code signing. Given a certificate, the executable is Authenticode-signed
# right after it is linked, so that the tests and the MSI (packaging/) get
# the signed one.
set(KORVEX_SIGN_PKCS12 "" CACHE FILEPATH "Code-signing certificate with its key (PKCS#12); empty: unsigned")
set(KORVEX_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File that holds the PKCS#12 file's password")
set(KORVEX_SIGN_TIMESTAMP_URL "" CACHE STRING "Time-stamping service for the signatures; empty: none")
# A change of certificate links the executable anew, and so signs it (or
# leaves it unsigned): the stamp changes only with the settings.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/code-signing.txt"
    CONTENT "${KORVEX_SIGN_PKCS12}\n${KORVEX_SIGN_PASSWORD_FILE}\n${KORVEX_SIGN_TIMESTAMP_URL}\n")
set_property(TARGET korvex-bridge APPEND PROPERTY LINK_DEPENDS "${CMAKE_BINARY_DIR}/code-signing.txt")
if(KORVEX_SIGN_PKCS12)
    find_program(KORVEX_OSSLSIGNCODE osslsigncode REQUIRED)
    if(NOT EXISTS "${KORVEX_SIGN_PKCS12}" OR NOT EXISTS "${KORVEX_SIGN_PASSWORD_FILE}")
        message(FATAL_ERROR "KORVEX_SIGN_PKCS12 and KORVEX_SIGN_PASSWORD_FILE must name existing files")
    endif()
    add_custom_command(TARGET korvex-bridge POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -D "OSSLSIGNCODE=${KORVEX_OSSLSIGNCODE}" -D "PKCS12=${KORVEX_SIGN_PKCS12}"
            -D "PASSWORD_FILE=${KORVEX_SIGN_PASSWORD_FILE}" -D "TIMESTAMP_URL=${KORVEX_SIGN_TIMESTAMP_URL}"
            -D "FILE=$<TARGET_FILE:korvex-bridge>" -P "${PROJECT_SOURCE_DIR}/packaging/sign.cmake"
        VERBATIM)
    message(STATUS "Code signing: the executable and the MSI are signed with ${KORVEX_SIGN_PKCS12}")
else()
    message(STATUS "Code signing: no certificate (KORVEX_SIGN_PKCS12), the executable and the MSI are unsigned")
endif()
