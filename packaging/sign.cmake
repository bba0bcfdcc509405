# Authenticode-signs one file in place with osslsigncode: an executable or a
# Windows Installer package.
#
#   cmake -D OSSLSIGNCODE=... -D PKCS12=cert.p12 -D PASSWORD_FILE=pass.txt
#         [-D TIMESTAMP_URL=http://...] -D FILE=korvex-bridge.exe -P sign.cmake
#
# The password is read from its file by osslsigncode, so that it shows in no
# command line. Without a time stamp the signature is valid only as long as
# the certificate is.
foreach(var OSSLSIGNCODE PKCS12 PASSWORD_FILE FILE)
    if(NOT ${var})
        message(FATAL_ERROR "sign.cmake: ${var} not given")
    endif()
endforeach()

set(timestamp)
if(TIMESTAMP_URL)
    set(timestamp -ts "${TIMESTAMP_URL}")
endif()
execute_process(
    COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" -readpass "${PASSWORD_FILE}" -h sha256
        -n "Korvex Clinic Bridge" ${timestamp} -in "${FILE}" -out "${FILE}.signed"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    file(REMOVE "${FILE}.signed")
    message(FATAL_ERROR "signing ${FILE} failed:\n${output}")
endif()
file(RENAME "${FILE}.signed" "${FILE}")
