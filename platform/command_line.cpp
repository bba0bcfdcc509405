#include "platform/command_line.h"

namespace korvex::platform {

std::string EscapeArg(std::string_view arg)
{
    if (arg.empty())
        return "\"\"";
    const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
    if (!quote && arg.find('"') == std::string_view::npos)
        return std::string(arg);

    std::string out;
    if (quote)
        out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            // Backslashes are literal except right before a double quote.
            if (c == '"')
                out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

} // namespace korvex::platform
