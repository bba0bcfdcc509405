#include "packaging/role_action.h"

#include <string>

namespace korvex::packaging {

base::Expected<config::RoleSetting> ParseRoleAction(std::string_view data)
{
    config::RoleSetting setting;
    for (std::string* field : {&setting.Role, &setting.Language}) {
        auto bar = data.find('|');
        if (bar == std::string_view::npos)
            return base::Fail("the action's data is not ROLE|LANGUAGE|QUEUE");
        field->assign(data.substr(0, bar));
        data.remove_prefix(bar + 1);
    }
    setting.Queue.assign(data);
    return setting;
}

base::Expected<config::FingerprintSetting> ParseFingerprintAction(std::string_view data)
{
    auto bar = data.find('|');
    if (bar == std::string_view::npos)
        return base::Fail("the action's data is not READER|DPI");
    config::FingerprintSetting setting;
    const std::string_view reader = data.substr(0, bar);
    if (reader == "1")
        setting.Reader = config::ReaderSwitch::On;
    else if (reader == "0")
        setting.Reader = config::ReaderSwitch::Off;
    else if (!reader.empty())
        return base::Fail("FINGERPRINT must be 1 (the fingerprint reader) or 0 (the simulated one), not \"" +
                          std::string(reader) + "\"");
    setting.Dpi.assign(data.substr(bar + 1));
    return setting;
}

} // namespace korvex::packaging
