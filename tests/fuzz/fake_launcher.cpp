// Stands in for the default-handler launch in every fuzz target: a fuzzer
// that reaches a valid open-URL request must not start a browser thousands of
// times a second. Defined here, it keeps the linker from taking the real one
// out of the platform library.
#include "tests/fuzz/fake_launcher.h"

#include "platform/launcher.h"

namespace korvex::fuzz {
std::string lastLaunch;
int launches = 0;
} // namespace korvex::fuzz

namespace korvex::platform {

void OpenWithDefaultHandler(std::string_view address)
{
    fuzz::lastLaunch.assign(address);
    ++fuzz::launches;
}

} // namespace korvex::platform
