#include "core/channel/channel.h"

#include <string>

#include "base/text.h"

namespace korvex::channel {

const std::string_view CompiledChannel = KORVEX_COMPILED_CHANNEL;

base::Result Check(std::string_view buildChannel)
{
    if (buildChannel == CompiledChannel)
        return {};
    return base::Fail("build channel " + base::Quote(buildChannel) + " does not match compiled channel " +
                      base::Quote(CompiledChannel) + ": build with -tags uat for uat");
}

} // namespace korvex::channel
