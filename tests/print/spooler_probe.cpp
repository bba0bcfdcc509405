// Drives the system spooler (platform/spooler.h) for print_test.py, which
// compares what reached its private CUPS queues.
//
//   spooler_probe list                            one queue a line: name, default, port, driver,
//                                                 offline, paused, error (tab-separated)
//   spooler_probe submit QUEUE FILE NAME [N]      submits FILE's bytes N times (default 1), each from
//                                                 a thread of its own, and prints the job ids
//   spooler_probe state QUEUE JOB...              prints each job's state, a line each
//
// A failure prints "error no-such-device: ..." (an unknown queue) or
// "error other: ..." and exits with status 1.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/spooler.h"

namespace {

using korvex::platform::SpoolJobState;

const char* stateName(SpoolJobState s)
{
    switch (s) {
    case SpoolJobState::Spooled: return "spooled";
    case SpoolJobState::Printing: return "printing";
    case SpoolJobState::Printed: return "printed";
    case SpoolJobState::Error: return "error";
    case SpoolJobState::Offline: return "offline";
    case SpoolJobState::PaperOut: return "paper-out";
    case SpoolJobState::Deleted: return "deleted";
    case SpoolJobState::Unknown: break;
    }
    return "unknown";
}

int fail(const korvex::base::Error& e)
{
    std::printf("error %s: %s\n", e.Is(std::errc::no_such_device) ? "no-such-device" : "other", e.Message().c_str());
    return 1;
}

int usage()
{
    std::fputs("usage: spooler_probe list | submit QUEUE FILE NAME [N] | state QUEUE JOB...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    auto args = korvex::platform::CommandLineArguments(argc, argv);
    auto spooler = korvex::platform::NewSystemSpooler();
    if (args.size() == 2 && args[1] == "list") {
        auto queues = spooler->ListQueues();
        if (!queues)
            return fail(queues.error());
        for (const auto& q : *queues)
            std::printf("%s\t%d\t%s\t%s\t%d\t%d\t%d\n", q.Name.c_str(), q.IsDefault, q.Port.c_str(), q.Driver.c_str(),
                        q.Offline, q.Paused, q.Error);
        return 0;
    }
    if ((args.size() == 5 || args.size() == 6) && args[1] == "submit") {
        std::ifstream in(args[3], std::ios::binary);
        if (!in)
            return usage();
        std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        int times = args.size() == 6 ? std::stoi(args[5]) : 1;
        std::mutex mu;
        std::vector<korvex::base::Expected<std::uint32_t>> results;
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < times; ++i)
                threads.emplace_back([&] {
                    auto job = spooler->Submit(args[2], args[4], data);
                    std::lock_guard lock(mu);
                    results.push_back(std::move(job));
                });
        }
        for (const auto& job : results)
            if (!job)
                return fail(job.error());
        for (const auto& job : results)
            std::printf("%u\n", *job);
        return 0;
    }
    if (args.size() >= 4 && args[1] == "state") {
        for (std::size_t i = 3; i < args.size(); ++i) {
            auto state = spooler->JobState(args[2], static_cast<std::uint32_t>(std::stoul(args[i])));
            if (!state)
                return fail(state.error());
            std::printf("%s\n", stateName(*state));
        }
        return 0;
    }
    return usage();
}
