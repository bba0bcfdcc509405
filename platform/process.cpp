#include "platform/process.h"

#include <cstdio>
#include <cstdlib>

namespace korvex::platform {

void EndProcess(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace korvex::platform
