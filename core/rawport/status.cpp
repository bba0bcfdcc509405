#include "core/rawport/status.h"

#include <vector>

namespace korvex::rawport {

namespace {

constexpr char DLE = 0x10, EOT = 0x04, STX = 0x02, ETX = 0x03, ESC = 0x1B;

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

PrinterStatus ReadTsplStatus(std::string_view answer)
{
    if (answer.size() != 1)
        return unreadable("not an answer to <ESC>!?");
    const auto b = static_cast<unsigned char>(answer[0]);
    PrinterStatus s;
    s.Reachable = s.Readable = true;
    // Bit 0 the head open, 6 the cover (on models with one); 1 a paper jam,
    // 2 no paper, 3 no ribbon, 4 paused, 5 printing (which is ready), 7 a
    // temperature out of range (on models that measure it).
    s.CoverOpen = (b & 0x41) != 0;
    s.PaperOut = (b & 0x04) != 0;
    s.RibbonOut = (b & 0x08) != 0;
    s.Paused = (b & 0x10) != 0;
    s.Error = (b & 0x82) != 0;
    return s;
}

namespace {

// How each language is asked, when its answer is whole, and how it is read.
struct Asking {
    std::string Query;
    bool (*Whole)(std::string_view);
    PrinterStatus (*Read)(std::string_view);
    const char* Name;
};

const Asking& asking(StatusLanguage language)
{
    static const Asking escpos{std::string{DLE, EOT, 1, DLE, EOT, 2, DLE, EOT, 4},
                               [](std::string_view got) { return got.size() >= 3; }, ReadEscPosStatus, "DLE EOT"};
    static const Asking zpl{"~HS",
                            [](std::string_view got) {
                                // ~HS answers begin with STX; anything else is
                                // not one, and the rest of it need not be
                                // waited for.
                                if (got.front() != STX)
                                    return true;
                                std::size_t frames = 0;
                                for (const char c : got)
                                    frames += c == ETX;
                                return frames >= 3 && got.back() == '\n';
                            },
                            ReadZplHostStatus, "~HS"};
    static const Asking tspl{std::string{ESC, '!', '?'}, [](std::string_view got) { return !got.empty(); },
                             ReadTsplStatus, "<ESC>!?"};
    switch (language) {
    case StatusLanguage::EscPos: return escpos;
    case StatusLanguage::Zpl: return zpl;
    case StatusLanguage::Tspl: return tspl;
    }
    return escpos;
}

} // namespace

PrinterStatus QueryStatus(RawPort& port, const Address& address, StatusLanguage language)
{
    const Asking& a = asking(language);
    // What the printer said, whole or not: a printer that said anything is
    // reachable, and an answer without the language's shape or end is
    // unreadable, not a printer that is not there.
    std::string heard;
    const auto answer = port.Ask(address, a.Query, [&](std::string_view got) {
        heard = got;
        return !got.empty() && a.Whole(got);
    });
    if (!answer) {
        if (!heard.empty())
            return unreadable(std::string("not a whole answer to ") + a.Name + ": " + answer.error().Message());
        PrinterStatus s;
        s.Detail = answer.error().Message();
        return s;
    }
    return a.Read(*answer);
}

} // namespace korvex::rawport
