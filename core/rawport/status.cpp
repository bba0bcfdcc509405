#include "core/rawport/status.h"

#include <vector>

namespace korvex::rawport {

namespace {

constexpr char DLE = 0x10, EOT = 0x04, STX = 0x02, ETX = 0x03;

// Bits 1 and 4 are always set and bits 0 and 7 always clear in a DLE EOT
// answer; that is how its bytes are told from other data.
bool statusByte(unsigned char b) { return (b & 0x93) == 0x12; }

std::vector<std::string_view> split(std::string_view s, char by)
{
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        const auto next = s.find(by, at);
        out.push_back(s.substr(at, next - at));
        if (next == std::string_view::npos)
            return out;
        at = next + 1;
    }
}

PrinterStatus unreadable(std::string detail)
{
    PrinterStatus s;
    s.Reachable = true;
    s.Detail = std::move(detail);
    return s;
}

} // namespace

std::string_view PrinterStatus::State() const
{
    if (!Reachable)
        return "unreachable";
    if (!Readable)
        return "unreadable";
    if (CoverOpen)
        return "cover-open";
    if (PaperOut)
        return "paper-out";
    if (RibbonOut)
        return "ribbon-out";
    if (Error)
        return "error";
    if (Paused)
        return "paused";
    if (Offline)
        return "offline";
    if (PaperNearEnd)
        return "paper-near-end";
    return "ready";
}

PrinterStatus ReadEscPosStatus(std::string_view answers)
{
    if (answers.size() != 3 || !statusByte(answers[0]) || !statusByte(answers[1]) || !statusByte(answers[2]))
        return unreadable("not an answer to DLE EOT");
    const auto printer = static_cast<unsigned char>(answers[0]);
    const auto cause = static_cast<unsigned char>(answers[1]);
    const auto paper = static_cast<unsigned char>(answers[2]);
    PrinterStatus s;
    s.Reachable = s.Readable = true;
    s.DrawerSensorHigh = (printer & 0x04) != 0;
    s.Offline = (printer & 0x08) != 0;
    s.CoverOpen = (cause & 0x04) != 0;
    // Printing stopped at the paper's end, or the sensor sees none.
    s.PaperOut = (cause & 0x20) != 0 || (paper & 0x60) != 0;
    s.PaperNearEnd = (paper & 0x0C) != 0;
    s.Error = (cause & 0x40) != 0;
    return s;
}

PrinterStatus ReadZplHostStatus(std::string_view answer)
{
    std::vector<std::vector<std::string_view>> lines;
    for (std::size_t at = 0; at < answer.size();) {
        const auto begin = answer.find(STX, at);
        const auto end = answer.find(ETX, begin);
        if (begin == std::string_view::npos || end == std::string_view::npos)
            break;
        lines.push_back(split(answer.substr(begin + 1, end - begin - 1), ','));
        at = end + 1;
    }
    // Line 1: communication settings, paper out, pause, label length, ...
    // (12 fields); line 2: function settings, unused, head up, ribbon out,
    // ... (11 fields); line 3: password, static RAM.
    if (lines.size() != 3 || lines[0].size() < 12 || lines[1].size() < 11)
        return unreadable("not an answer to ~HS");
    const auto flag = [](std::string_view f) { return f == "1"; };
    PrinterStatus s;
    s.Reachable = s.Readable = true;
    s.PaperOut = flag(lines[0][1]);
    s.Paused = flag(lines[0][2]);
    s.Error = flag(lines[0][9]) || flag(lines[0][10]) || flag(lines[0][11]); // corrupt RAM, head too cold or hot
    s.CoverOpen = flag(lines[1][2]);
    s.RibbonOut = flag(lines[1][3]);
    return s;
}

PrinterStatus QueryStatus(RawPort& port, const Address& address, StatusLanguage language)
{
    const bool escpos = language == StatusLanguage::EscPos;
    const std::string query = escpos ? std::string{DLE, EOT, 1, DLE, EOT, 2, DLE, EOT, 4} : std::string("~HS");
    // What the printer said, whole or not: a printer that said anything is
    // reachable, and an answer without the language's shape or end is
    // unreadable, not a printer that is not there.
    std::string heard;
    const auto answer = port.Ask(address, query, [escpos, &heard](std::string_view got) {
        heard = got;
        if (escpos)
            return got.size() >= 3;
        // ~HS answers begin with STX; anything else is not one, and the
        // rest of it need not be waited for.
        if (!got.empty() && got.front() != STX)
            return true;
        std::size_t frames = 0;
        for (const char c : got)
            frames += c == ETX;
        return frames >= 3 && got.back() == '\n';
    });
    if (!answer) {
        if (!heard.empty())
            return unreadable(std::string(escpos ? "not a whole answer to DLE EOT: " : "not a whole answer to ~HS: ") +
                              answer.error().Message());
        PrinterStatus s;
        s.Detail = answer.error().Message();
        return s;
    }
    return escpos ? ReadEscPosStatus(*answer) : ReadZplHostStatus(*answer);
}

} // namespace korvex::rawport
