# Fails when a package file's version is not the project's, which
# project(... VERSION ...) in the top-level CMakeLists.txt holds.
#   cmake -D VERSION=0.1.1 -D "FILES=package.json;package-lock.json" -P check_version.cmake
set(differ FALSE)
foreach(file IN LISTS FILES)
    file(READ "${file}" text)
    string(JSON found ERROR_VARIABLE missing GET "${text}" version)
    # A lock file holds it a second time, for the package itself.
    string(JSON own ERROR_VARIABLE notLock GET "${text}" packages "" version)
    if(missing)
        set(found "(none)")
    elseif(NOT notLock AND NOT own STREQUAL found)
        set(found "${found} and ${own}")
    endif()
    if(NOT found STREQUAL VERSION)
        message(NOTICE "${file} holds version ${found}, the project is ${VERSION} (project() in CMakeLists.txt)")
        set(differ TRUE)
    endif()
endforeach()
if(differ)
    message(FATAL_ERROR "make the package's version the project's")
endif()
