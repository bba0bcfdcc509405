# Windows-only settings of the executable.
