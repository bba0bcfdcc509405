# Applied to every target of ours through korvex_warnings.
add_library(korvex_warnings INTERFACE)
target_compile_options(korvex_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(WIN32)
    # One place for the Windows API level and the slimmed headers.
    target_compile_definitions(korvex_warnings INTERFACE
        _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
endif()
