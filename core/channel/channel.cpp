#include "core/channel/channel.h"

#include <string>

#include "base/text.h"

namespace korvex::channel {

const std::string_view compiledChannel = KORVEX_COMPILED_CHANNEL;

base::Result Check(std::string_view buildChannel)
{
    if (buildChannel == compiledChannel)
        return {};
    return base::Fail("build channel " + base::Quote(buildChannel) + " does not match compiled channel "
                      + base::Quote(compiledChannel) + ": build with -tags uat for uat");
}

} // namespace korvex::channel
