#include "core/compose/text_layout.h"

#include <algorithm>

#include "base/text.h"

namespace korvex::compose::detail {

namespace {

// Byte offsets of each code point's start, and the end.
std::vector<std::size_t> starts(std::string_view s)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size();) {
        out.push_back(i);
        char32_t rune = 0;
        const std::size_t n = base::DecodeUTF8(s, i, rune);
        i += n ? n : 1;
    }
    out.push_back(s.size());
    return out;
}

} // namespace

std::size_t Cells(std::string_view utf8) { return starts(utf8).size() - 1; }

std::vector<std::string> Wrap(std::string_view utf8, std::size_t width)
{
    width = std::max<std::size_t>(width, 1); // every line takes at least one character
    const auto at = starts(utf8);
    const std::size_t cells = at.size() - 1;
    std::vector<std::string> out;
    std::size_t begin = 0; // in cells
    while (begin < cells || out.empty()) {
        while (begin < cells && utf8[at[begin]] == ' ' && !out.empty())
            ++begin;
        std::size_t end = std::min(cells, begin + width);
        if (end < cells) {
            // Break at the last space that leaves something on this line.
            std::size_t space = end;
            while (space > begin && utf8[at[space]] != ' ')
                --space;
            if (space > begin)
                end = space;
        }
        std::size_t trimmed = end;
        while (trimmed > begin && utf8[at[trimmed - 1]] == ' ')
            --trimmed;
        out.emplace_back(utf8.substr(at[begin], at[trimmed] - at[begin]));
        begin = end;
        if (begin >= cells)
            break;
    }
    return out;
}

} // namespace korvex::compose::detail
