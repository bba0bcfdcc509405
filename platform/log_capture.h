#pragma once

// Test support: the logger's lines captured in a temporary file.

#include <cstdio>
#include <string>

#include "platform/log.h"

namespace korvex::platform::log {

// Sends the log to a temporary file for as long as it lives, then back to
// standard error.
class Capture {
public:
    Capture() : file_(std::tmpfile())
    {
        if (file_)
            SetOutput(file_);
    }
    ~Capture()
    {
        SetOutput(nullptr);
        if (file_)
            std::fclose(file_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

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

} // namespace korvex::platform::log
