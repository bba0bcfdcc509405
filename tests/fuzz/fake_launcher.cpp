#include "tests/fuzz/fake_launcher.h"

namespace korvex::fuzz {

std::string lastLaunch;
int launches = 0;

void Launch(std::string_view url)
{
    lastLaunch.assign(url);
    ++launches;
}

} // namespace korvex::fuzz
