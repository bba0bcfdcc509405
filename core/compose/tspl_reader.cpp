#include "core/compose/tspl_reader.h"

#include <optional>

namespace korvex::compose::testing {

namespace {

// The command's arguments, split at commas outside strings, strings
// unescaped; nothing when a string is left open or closes before its end.
std::optional<std::vector<std::string>> arguments(std::string_view s)
{
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') {
            out.emplace_back();
        } else if (s[i] == '"') {
            for (++i;; ++i) {
                if (i >= s.size())
                    return std::nullopt;
                if (s.substr(i, 4) == "\\[\"]") {
                    out.back() += '"';
                    i += 3;
                } else if (s[i] == '"') {
                    break;
                } else {
                    out.back() += s[i];
                }
            }
            if (i + 1 < s.size() && s[i + 1] != ',')
                return std::nullopt;
        } else {
            out.back() += s[i];
        }
    }
    return out;
}

} // namespace

std::vector<std::string> ReadTspl(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
        const auto space = line.find(' ');
        const std::string_view command = line.substr(0, space);
        const auto args = arguments(space == std::string_view::npos ? "" : line.substr(space + 1));
        const auto at = [&] { return (*args)[0] + "," + (*args)[1]; };
        if (!args) {
            out.push_back("[broken] " + std::string(line));
        } else if (command == "TEXT" && args->size() == 7) {
            out.push_back("[text " + at() + " " + (*args)[5] + "pt] " + (*args)[6]);
        } else if (command == "BARCODE" && args->size() == 9) {
            out.push_back("[barcode " + (*args)[2] + " " + at() + " height " + (*args)[3] + "] " + (*args)[8]);
        } else if (command == "QRCODE" && args->size() == 7) {
            out.push_back("[qr " + at() + " cell " + (*args)[3] + "] " + (*args)[6]);
        } else if (command == "PRINT") {
            out.push_back("[print " + std::string(line.substr(space + 1)) + "]");
        } else {
            out.emplace_back(line);
        }
    }
    return out;
}

} // namespace korvex::compose::testing
