# Builds the Windows Installer package from korvex-bridge.wxs with wixl, adds
# to its tables what wixl cannot write, and signs it when given a certificate.
#
#   cmake -D WIXL=... -D MSIBUILD=... -D WXS=korvex-bridge.wxs -D EXE=korvex-bridge.exe
#         -D ACTIONS=korvex-msi-actions.dll -D VERSION=0.1.1 -D OUT=korvex-bridge-0.1.1.msi
#         [-D OSSLSIGNCODE=... -D PKCS12=... -D PASSWORD_FILE=... -D TIMESTAMP_URL=...]
#         -P msi.cmake
foreach(var WIXL MSIBUILD WXS EXE ACTIONS VERSION OUT)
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

# wixl takes a File's or Binary's source relative to the directory it runs
# in, and no absolute path: it runs in a folder of its own that holds both.
set(stage "${OUT}.files")
file(REMOVE_RECURSE "${stage}")
file(REMOVE "${OUT}.new")
file(COPY "${EXE}" "${ACTIONS}" DESTINATION "${stage}")
get_filename_component(exe_name "${EXE}" NAME)
get_filename_component(actions_name "${ACTIONS}" NAME)
execute_process(
    COMMAND "${WIXL}" -a x86 -D "Version=${VERSION}" -D "BridgeExe=${exe_name}" -D "ActionsDll=${actions_name}"
        -o "${OUT}.new" "${WXS}"
    WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${stage}")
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
query("UPDATE CustomAction SET Type = 3410 WHERE Action = 'ServiceInstallUndo' OR Action = 'ServiceStartUndo' OR Action = 'ServiceStopUndo' OR Action = 'ServiceUninstallUndo' OR Action = 'AdoptedServiceStopUndo'")
# A property given on the command line of a per-machine install reaches the
# part that runs as LocalSystem only when it is secure; wixl lists its own.
query("UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;KORVEX_MODE;RECEIPT_PRINTER;LABEL_PRINTER;LABEL_LANGUAGE;FINGERPRINT;FINGERPRINT_DPI' WHERE Property = 'SecureCustomProperties'")

# The same version replaces an installed one as a newer version does: the
# upgrade range includes its upper end (0x200) beside migrating the
# features (1). The other row, which detects a newer version, starts just
# above it, so the same version is no downgrade. A package of the very same
# build is not its own upgrade: Windows Installer never lists the product
# being installed among the related ones, and runs it as a maintenance
# install.
# Attributes are part of the table's key, which an UPDATE cannot change.
file(STRINGS "${WXS}" upgrade_code REGEX "UpgradeCode=\"[-0-9A-F]+\"")
string(REGEX REPLACE ".*UpgradeCode=\"([-0-9A-F]+)\".*" "{\\1}" upgrade_code "${upgrade_code}")
query("DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'")
query("INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('${upgrade_code}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')")

# The mode when none is given: the remembered one; a service of ours
# registered by a package from before the mode was remembered (its ImagePath
# holds the install folder's name: INSTALLDIR is resolved later); else the
# tray. Properties set by type 51 actions, after AppSearch and before the
# launch conditions, in both sequences (the UI one runs first when there is
# a UI, and its values go on to the other).
set(mode_actions
    "RememberedModeTaken\tKORVEX_MODE\t[KORVEX_MODE_REMEMBERED]\t51\tNOT KORVEX_MODE AND KORVEX_MODE_REMEMBERED"
    "ServiceModeKept\tKORVEX_MODE\tservice\t52\tNOT KORVEX_MODE AND WIX_UPGRADE_DETECTED AND KORVEX_SERVICE_IMAGE~><\"\\Korvex Clinic Bridge\\\""
    "DefaultMode\tKORVEX_MODE\ttray\t53\tNOT KORVEX_MODE")
foreach(row IN LISTS mode_actions)
    string(REPLACE "\t" ";" fields "${row}")
    list(GET fields 0 action)
    list(GET fields 1 property)
    list(GET fields 2 value)
    list(GET fields 3 sequence)
    list(GET fields 4 condition)
    query("INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('${action}', 51, '${property}', '${value}')")
    foreach(table InstallUISequence InstallExecuteSequence)
        query("INSERT INTO ${table} (Action, Condition, Sequence) VALUES ('${action}', '${condition}', ${sequence})")
    endforeach()
endforeach()
# A misspelt mode from a deployment tool stops the install with a message
# rather than quietly becoming the other mode.
query("INSERT INTO LaunchCondition (Condition, Description) VALUES ('Installed OR KORVEX_MODE = \"tray\" OR KORVEX_MODE = \"service\"', 'KORVEX_MODE must be tray or service.')")
query("INSERT INTO LaunchCondition (Condition, Description) VALUES ('NOT LABEL_LANGUAGE OR LABEL_LANGUAGE = \"zpl\" OR LABEL_LANGUAGE = \"tspl\"', 'LABEL_LANGUAGE must be zpl or tspl.')")
query("INSERT INTO LaunchCondition (Condition, Description) VALUES ('NOT FINGERPRINT OR FINGERPRINT = \"1\" OR FINGERPRINT = \"0\"', 'FINGERPRINT must be 1 (the fingerprint reader) or 0 (the simulated one).')")

# A deferred action sees no properties, only the data that a property of its
# own name holds when it is scheduled: each printer role's, and the
# fingerprint reader's, comes from an immediate action (51) just before it.
# The queue goes last, so that it may hold anything; the resolution is
# checked by the action, by the bridge's own range. The folder is not in it: the action asks the system for the
# bridge's own configuration folder, as the bridge does.
query("INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('WriteReceiptRoleData', 51, 'WriteReceiptRole', 'receipt||[RECEIPT_PRINTER]')")
query("INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('WriteLabelRoleData', 51, 'WriteLabelRole', 'label|[LABEL_LANGUAGE]|[LABEL_PRINTER]')")
query("INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('WriteReceiptRoleData', 'RECEIPT_PRINTER AND NOT REMOVE=\"ALL\"', 3951)")
query("INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('WriteLabelRoleData', '(LABEL_PRINTER OR LABEL_LANGUAGE) AND NOT REMOVE=\"ALL\"', 3953)")
query("INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('WriteFingerprintData', 51, 'WriteFingerprint', '[FINGERPRINT]|[FINGERPRINT_DPI]')")
query("INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('WriteFingerprintData', '(FINGERPRINT OR FINGERPRINT_DPI) AND NOT REMOVE=\"ALL\"', 3955)")

# A service of the same name for another program file (registered by hand
# from another folder) is neither taken over nor removed: the install stops
# before it changes anything, with a message that says what to do (an error
# action, type 19, after CostFinalize has resolved INSTALLDIR).
query("INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('ServiceOfAnotherProgram', 19, '', 'The service KorvexBridge is already registered for another program file: [KORVEX_SERVICE_IMAGE]. Remove it first (korvex-bridge.exe -service uninstall, from an elevated prompt in the folder of that program file), then install again.')")
query("INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('ServiceOfAnotherProgram', 'NOT Installed AND KORVEX_MODE=\"service\" AND KORVEX_SERVICE_IMAGE AND NOT (KORVEX_SERVICE_IMAGE~><INSTALLDIR)', 1001)")

if(PKCS12)
    run("${CMAKE_COMMAND}" -D "OSSLSIGNCODE=${OSSLSIGNCODE}" -D "PKCS12=${PKCS12}" -D "PASSWORD_FILE=${PASSWORD_FILE}"
        -D "TIMESTAMP_URL=${TIMESTAMP_URL}" -D "FILE=${OUT}.new" -P "${CMAKE_CURRENT_LIST_DIR}/sign.cmake")
endif()
file(RENAME "${OUT}.new" "${OUT}")
