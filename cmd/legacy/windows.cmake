# Windows-only settings of the executable.
enable_language(RC)

# Version block, icon group and manifest. windres finds the .ico and the
# manifest beside the .rc.
target_sources(korvex-bridge PRIVATE "${CMAKE_CURRENT_LIST_DIR}/resources/korvex-bridge.rc")
set_property(SOURCE "${CMAKE_CURRENT_LIST_DIR}/resources/korvex-bridge.rc" APPEND PROPERTY OBJECT_DEPENDS
    "${CMAKE_CURRENT_LIST_DIR}/resources/korvex-bridge.ico"
    "${CMAKE_CURRENT_LIST_DIR}/resources/korvex-bridge.manifest")

# The graphical subsystem: starting the program opens no console window.
# Standard output and error still reach a caller that redirects them
# (platform::ConnectStdStreams). The test executables stay console programs.
target_link_options(korvex-bridge PRIVATE -mwindows)
