#pragma once

#include <cstdio>
#include <string_view>

namespace korvex::base::log {

// The process's one logger. Every message becomes one line on standard
// error, "YYYY/MM/DD hh:mm:ss message", in local time. Lines are written
// whole under a lock, so that lines of different threads never interleave.
// Thread-safe.
void Print(std::string_view message);

// Print, then end the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Where the lines go; standard error unless a test says otherwise.
void SetOutput(std::FILE* out);

} // namespace korvex::base::log
