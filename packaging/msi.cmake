# Builds the Windows Installer package from korvex-bridge.wxs with wixl, adds
# to its tables what wixl cannot write, and signs it when given a certificate.
#
#   cmake -D WIXL=... -D MSIBUILD=... -D WXS=korvex-bridge.wxs -D EXE=korvex-bridge.exe
#         -D VERSION=0.1.1 -D OUT=korvex-bridge-0.1.1.msi
#         [-D OSSLSIGNCODE=... -D PKCS12=... -D PASSWORD_FILE=... -D TIMESTAMP_URL=...]
#         -P msi.cmake
foreach(var WIXL MSIBUILD WXS EXE VERSION OUT)
    if(NOT ${var})
        message(FATAL_ERROR "msi.cmake: ${var} not given")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        file(REMOVE "${OUT}.new")
        message(FATAL_ERROR "${ARGV0} failed:\n${output}")
    endif()
endfunction()

# wixl takes a File's Source relative to the directory it runs in.
get_filename_component(exe_dir "${EXE}" DIRECTORY)
get_filename_component(exe_name "${EXE}" NAME)
file(REMOVE "${OUT}.new")
execute_process(
    COMMAND "${WIXL}" -a x86 -D "Version=${VERSION}" -D "BridgeExe=${exe_name}" -o "${OUT}.new" "${WXS}"
    WORKING_DIRECTORY "${exe_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
# wixl may report an error and still exit with 0, without a package.
if(NOT status EQUAL 0 OR NOT EXISTS "${OUT}.new")
    message(FATAL_ERROR "wixl failed:\n${output}")
endif()

# What the WiX source asks for and wixl does not write. One query a run:
# a query may hold a semicolon, which a CMake list would split.
function(query sql)
    execute_process(COMMAND "${MSIBUILD}" "${OUT}.new" -q "${sql}" RESULT_VARIABLE status ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        file(REMOVE "${OUT}.new")
        message(FATAL_ERROR "msibuild failed on ${sql}:\n${output}")
    endif()
endfunction()
# The tray mode's component is installed in that mode only. Windows
# Installer reads a component's condition on the first install only; Wine's
# reads it at uninstall too and leaves a component alone whose condition is
# false then, hence the second half.
query("UPDATE Component SET Condition = 'KORVEX_MODE <> \"service\" OR REMOVE = \"ALL\"' WHERE Component = 'TrayAtLogon'")
# The undo actions run only when the install is rolled back (0x100), from
# the script (0x400), as LocalSystem (0x800), their outcome ignored (0x40),
# on the installed executable (18).
query("UPDATE CustomAction SET Type = 3410 WHERE Action = 'ServiceInstallUndo' OR Action = 'ServiceStartUndo'")
# A property given on the command line of a per-machine install reaches the
# part that runs as LocalSystem only when it is secure; wixl lists its own.
query("UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;KORVEX_MODE' WHERE Property = 'SecureCustomProperties'")
# A misspelt mode from a deployment tool stops the install with a message
# rather than quietly becoming the other mode.
query("INSERT INTO LaunchCondition (Condition, Description) VALUES ('Installed OR KORVEX_MODE = \"tray\" OR KORVEX_MODE = \"service\"', 'KORVEX_MODE must be tray or service.')")

if(PKCS12)
    run("${CMAKE_COMMAND}" -D "OSSLSIGNCODE=${OSSLSIGNCODE}" -D "PKCS12=${PKCS12}" -D "PASSWORD_FILE=${PASSWORD_FILE}"
        -D "TIMESTAMP_URL=${TIMESTAMP_URL}" -D "FILE=${OUT}.new" -P "${CMAKE_CURRENT_LIST_DIR}/sign.cmake")
endif()
file(RENAME "${OUT}.new" "${OUT}")
