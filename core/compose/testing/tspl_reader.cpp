#include "core/compose/testing/tspl_reader.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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

namespace {

// BITMAP x,y,bytes,rows,mode,DATA: the binary data runs for bytes × rows
// whatever it holds, then the line ends. Takes it off the text.
std::optional<LabelPicture> bitmap(std::string_view& text)
{
    int fields[5] = {};
    std::size_t pos = 7;
    for (int& f : fields) {
        const auto comma = text.find(',', pos);
        if (comma == std::string_view::npos)
            return std::nullopt;
        f = std::atoi(std::string(text.substr(pos, comma - pos)).c_str());
        pos = comma + 1;
    }
    const std::size_t size = static_cast<std::size_t>(fields[2]) * static_cast<std::size_t>(fields[3]);
    if (fields[2] <= 0 || fields[3] <= 0 || pos + size + 2 > text.size() || text.substr(pos + size, 2) != "\r\n")
        return std::nullopt;
    LabelPicture p{fields[0], fields[1], {{}, fields[2] * 8, fields[3]}};
    for (const char c : text.substr(pos, size))
        p.Dots.bits.push_back(static_cast<std::uint8_t>(~static_cast<unsigned char>(c)));
    text = text.substr(pos + size + 2);
    return p;
}

} // namespace

std::vector<LabelPicture> ReadTsplPictures(std::string_view text)
{
    std::vector<LabelPicture> out;
    while (!text.empty()) {
        if (text.substr(0, 7) == "BITMAP ") {
            auto p = bitmap(text);
            if (!p)
                return out;
            out.push_back(std::move(*p));
            continue;
        }
        const auto end = text.find("\r\n");
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    }
    return out;
}

std::vector<LabelPicture> ReadZplPictures(std::string_view zpl)
{
    std::vector<LabelPicture> out;
    int x = 0, y = 0;
    for (std::size_t i = zpl.find('^'); i != std::string_view::npos; i = zpl.find('^', i + 1)) {
        const std::string_view command = zpl.substr(i + 1, 3);
        if (command.substr(0, 2) == "FO") {
            std::sscanf(std::string(zpl.substr(i + 3, 16)).c_str(), "%d,%d", &x, &y);
        } else if (command == "GFA") {
            // ^GFA,total,total,row bytes,HEX
            unsigned total = 0, field = 0, row = 0;
            int used = 0;
            if (std::sscanf(std::string(zpl.substr(i + 4, 40)).c_str(), ",%u,%u,%u,%n", &total, &field, &row, &used) !=
                    3 ||
                row == 0)
                return out;
            LabelPicture p{x, y, {{}, static_cast<int>(row) * 8, static_cast<int>(total / row)}};
            std::size_t at = i + 4 + static_cast<std::size_t>(used);
            for (unsigned k = 0; k < total && at + 1 < zpl.size(); ++k, at += 2)
                p.Dots.bits.push_back(
                    static_cast<std::uint8_t>(std::stoi(std::string(zpl.substr(at, 2)), nullptr, 16)));
            out.push_back(std::move(p));
        }
    }
    return out;
}

std::vector<std::string> ReadTspl(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        if (text.substr(0, 7) == "BITMAP ") {
            auto p = bitmap(text);
            if (!p) {
                out.push_back("[broken] BITMAP");
                return out;
            }
            out.push_back("[bitmap " + std::to_string(p->X) + "," + std::to_string(p->Y) + " " +
                          std::to_string(p->Dots.width) + "x" + std::to_string(p->Dots.height) + "]");
            continue;
        }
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
