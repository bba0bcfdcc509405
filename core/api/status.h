#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/endpoints.h"
#include "core/api/transport.h"

namespace korvex::api {

// What the status page shows; made afresh for each request.
struct StatusPageData {
    std::string Version;
    std::string Edition;
    std::string OS;
    std::string Arch;
    std::int64_t UptimeSec = 0;
    DeviceList Devices;
};

// The page's template, named "status".
extern const std::string_view kStatusTemplate;

// Parses templateText and renders data into the reply as HTML, or answers
// 500 "template error: ..." when the text does not parse.
void RenderStatusPage(std::string_view templateText, const StatusPageData& data, Reply& reply);

} // namespace korvex::api
