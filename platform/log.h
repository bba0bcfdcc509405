#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

namespace korvex::platform::log {

// How bad a line's news is. Standard error shows every level alike; a sink
// such as the system's event log keeps the level apart.
enum class Level { Info, Warning, Error };

// Where lines go instead of standard error. Write is called with the
// logger's lock held, one line at a time, so a sink needs no lock of its
// own; it must not log.
class Sink {
public:
    virtual ~Sink() = default;
    // The message without the time prefix and without a trailing line feed:
    // a sink stamps its records itself.
    virtual void Write(Level level, std::string_view message) = 0;
};

// The process's one logger. Every message becomes one line on standard
// error, "YYYY/MM/DD hh:mm:ss message", in local time, unless a sink is set.
// Lines are written whole under a lock, so that lines of different threads
// never interleave. Thread-safe.
void Print(std::string_view message, Level level = Level::Info);

// Print at the error level, then end the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Where the lines go; standard error unless a test says otherwise.
void SetOutput(std::FILE* out);

// Sends every line to the sink instead of the output, until it is replaced;
// null goes back to the output. Returns the sink that was set before.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

} // namespace korvex::platform::log
