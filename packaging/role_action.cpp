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

} // namespace korvex::packaging
