#include "base/json.h"

#include <string>

namespace korvex::base {

Expected<nlohmann::json> ParseBoundedJson(std::string_view text, std::size_t maxValues)
{
    using Json = nlohmann::json;
    std::size_t values = 0;
    const auto count = [&](int, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::value || event == Json::parse_event_t::object_start ||
            event == Json::parse_event_t::array_start)
            ++values;
        return values <= maxValues;
    };
    Json doc = Json::parse(text, count, false);
    if (values > maxValues)
        return Fail("has more than " + std::to_string(maxValues) + " values");
    if (doc.is_discarded())
        return Fail("is not valid JSON");
    return doc;
}

} // namespace korvex::base
