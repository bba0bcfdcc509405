#include "platform/log.h"

#include <chrono>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"

namespace korvex::platform::log {

namespace {

std::mutex mu;
std::FILE* output = nullptr; // guarded by mu
std::shared_ptr<Sink> sink;  // guarded by mu

std::string stampedLine(std::string_view message)
{
    LocalTime lt = ToLocal(std::chrono::system_clock::now());
    char prefix[32];
    int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", lt.Year, lt.Month, lt.Day, lt.Hour,
                          lt.Minute, lt.Second);
    std::string line(prefix, static_cast<std::size_t>(n));
    line.append(message);
    if (line.back() != '\n')
        line += '\n';
    return line;
}

} // namespace

void SetOutput(std::FILE* out)
{
    std::lock_guard lock(mu);
    output = out;
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> next)
{
    std::lock_guard lock(mu);
    std::swap(sink, next);
    return next;
}

void Print(std::string_view message, Level level)
{
    std::unique_lock lock(mu);
    if (sink) {
        if (message.ends_with('\n'))
            message.remove_suffix(1);
        sink->Write(level, message);
        return;
    }
    lock.unlock();
    std::string line = stampedLine(message);
    lock.lock();
    std::FILE* out = output ? output : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void Fatal(std::string_view message)
{
    Print(message, Level::Error);
    EndProcess(1);
}

} // namespace korvex::platform::log
