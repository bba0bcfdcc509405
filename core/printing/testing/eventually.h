#pragma once

// Waiting in the printing tests for what the workers do on their own threads.

#include <chrono>
#include <functional>
#include <thread>

namespace korvex::printing::testing {

// Waits, for a bounded time (about 5 s), until the condition holds.
inline bool Eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

} // namespace korvex::printing::testing
