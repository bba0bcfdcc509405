#pragma once

// Test support: the logger's lines captured in a temporary file.

#include <cstdio>
#include <string>

#include "platform/log.h"

namespace korvex::platform::testing {

// Sends the log to a temporary file for as long as it lives, then back to
// standard error.
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile())
    {
        if (file_)
            log::SetOutput(file_);
    }
    ~LogCapture()
    {
        log::SetOutput(nullptr);
        if (file_)
            std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // False when no temporary file could be made: nothing is captured.
    bool Ok() const { return file_ != nullptr; }

    // Everything written so far.
    std::string Text()
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            text.append(buf, n);
        return text;
    }

private:
    std::FILE* file_;
};

} // namespace korvex::platform::testing
