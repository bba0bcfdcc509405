#include "core/compose/testing/escpos_rows.h"

#include <algorithm>

#include "base/text.h"

namespace korvex::compose::testing {

namespace {

std::u32string decode(std::string_view bytes, CodeTable table)
{
    const std::string utf8 = table == CodeTable::UTF8 ? std::string(bytes) : Decode(bytes, table);
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t rune = U'?';
        const std::size_t n = base::DecodeUTF8(utf8, i, rune);
        out += n ? rune : U'?';
        i += n ? n : 1;
    }
    return out;
}

} // namespace

std::vector<PrintedLine> ReadEscPosRows(std::string_view in, CodeTable table, int paperWidthDots)
{
    std::vector<PrintedLine> out;
    int y = 0, align = 0, width = 1, height = 1;
    bool bold = false;
    std::string text;
    std::size_t pos = 0;
    const auto next = [&] { return pos < in.size() ? static_cast<unsigned char>(in[pos++]) : 0; };
    const auto print = [&] {
        std::u32string chars = decode(text, table);
        text.clear();
        if (chars.empty()) {
            y += 30;
            return;
        }
        const std::size_t perLine = static_cast<std::size_t>(std::max(1, paperWidthDots / (12 * width)));
        for (std::size_t at = 0; at < chars.size(); at += perLine) {
            PrintedLine line{y, 0, 24 * height, width, bold, chars.substr(at, perLine), false};
            const int room = paperWidthDots - 12 * width * static_cast<int>(line.Text.size());
            line.Left = align == 1 ? room / 2 : align == 2 ? room : 0;
            out.push_back(line);
            y += std::max(30, 24 * height);
        }
    };
    while (pos < in.size()) {
        const unsigned char c = next();
        if (c == 0x0A) {
            print();
        } else if (c == 0x1B) {
            const unsigned char command = next();
            if (command == 'a')
                align = next() % 48;
            else if (command == 'E')
                bold = next() & 1;
            else if (command == 'd')
                y += 30 * next();
            else if (command == 't')
                next();
            else if (command == 'p')
                pos += 3;
        } else if (c == 0x1D) {
            const unsigned char command = next();
            if (command == '!') {
                const unsigned char size = next();
                width = (size >> 4) + 1;
                height = (size & 0x0F) + 1;
            } else if (command == 'V') {
                if (next() >= 65)
                    y += next();
            } else if (command == 'k' || command == '(') {
                out.push_back({y, 0, 0, 1, false, {}, true});
                return out;
            } else {
                next();
            }
        } else if (c >= 0x20) {
            text += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace korvex::compose::testing
