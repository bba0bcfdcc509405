#include <algorithm>

#include "core/compose/fields.h"
#include "core/compose/receipt.h"
#include "core/compose/text_layout.h"

// The ESC/POS commands used here, as the printers' command references give
// them. Every text passes the document's checks first, so no byte below 0x20
// comes from a page: the only control bytes are the commands' own, and no
// text can form a real-time command (DLE EOT, DLE ENQ, DLE DC4). A command's
// own parameter may be 0x10 (ESC t 16, a length's low byte), but what follows
// it is never a valid real-time function number: the byte after a QR length
// is '1', after ESC t a text byte or a command.

namespace korvex::compose {

namespace {

constexpr char ESC = 0x1B;
constexpr char GS = 0x1D;
constexpr char LF = 0x0A;

// Font A on the 203 dpi heads: 12 dots per character.
constexpr int FontADots = 12;

// The drawer pulse: on for t1 x 2 ms, then off for t2 x 2 ms before the next
// command. 100 ms on is what drawer solenoids need to open every time; a
// shorter pulse is why a drawer opens only now and then.
constexpr char DrawerOnTime = 50;
constexpr char DrawerOffTime = 100;

// CODE128 bars: 11 modules per symbol and 35 for start, check and stop. A
// module narrower than 2 dots does not scan reliably at 203 dpi.
constexpr int BarcodeHeightDots = 80;
constexpr int MinModuleDots = 2;
constexpr int MaxModuleDots = 3;

char byte(int n) { return static_cast<char>(static_cast<unsigned char>(n)); }

// Writes the printing state's commands only when the state changes.
class Writer {
public:
    Writer(const ReceiptFormat& format, Composed& out)
        : format_(format), out_(out.Bytes), replaced_(out.Replaced), width_(CharactersPerLine(format.PaperWidthDots))
    {
        out_ += {ESC, '@'};
        if (format.Table != CodeTable::UTF8)
            out_ += {ESC, 't', byte(format.TableNumber)};
    }

    void Style(Align align, bool bold, int width, int height)
    {
        if (align != align_)
            out_ += {ESC, 'a', byte(static_cast<int>(align))};
        if (bold != bold_)
            out_ += {ESC, 'E', byte(bold ? 1 : 0)};
        const int size = (width - 1) << 4 | (height - 1);
        if (size != size_)
            out_ += {GS, '!', byte(size)};
        align_ = align;
        bold_ = bold;
        size_ = size;
    }

    void Line(std::string_view utf8)
    {
        Encode(utf8, format_.Table, out_, replaced_);
        out_ += LF;
    }

    void operator()(const TextLine& l)
    {
        Style(l.Alignment, l.Bold, l.Width, l.Height);
        Line(l.Text);
    }

    void operator()(const RuleLine&)
    {
        Style(Align::Left, false, 1, 1);
        Line(std::string(width_, '-'));
    }

    // Left and right on one line when they fit. Otherwise the left part is
    // wrapped in the room the right part leaves, which stands on the first
    // line; a right part so long that it leaves less than a third of the line
    // gets lines of its own, right-aligned, below the left part. Nothing is
    // cut: a price or a name is never shortened on a receipt.
    void operator()(const ColumnsLine& l)
    {
        Style(Align::Left, false, 1, 1);
        const std::size_t left = detail::Cells(l.Left);
        const std::size_t right = detail::Cells(l.Right);
        if (left + 1 + right <= width_ || (left == 0 && right <= width_)) {
            Line(l.Left + std::string(width_ - left - right, ' ') + l.Right);
            return;
        }
        if (right + 1 + std::max<std::size_t>(1, width_ / 3) <= width_) {
            const std::size_t room = width_ - right - 1;
            const auto pieces = detail::Wrap(l.Left, room);
            Line(pieces[0] + std::string(width_ - detail::Cells(pieces[0]) - right, ' ') + l.Right);
            for (std::size_t i = 1; i < pieces.size(); ++i)
                Line(pieces[i]);
            return;
        }
        if (left > 0)
            for (const auto& piece : detail::Wrap(l.Left, width_))
                Line(piece);
        for (const auto& piece : detail::Wrap(l.Right, width_))
            Line(std::string(width_ - detail::Cells(piece), ' ') + piece);
    }

    base::Result operator()(const QrLine& l, std::size_t index)
    {
        // A printer leaves out a symbol wider than its paper, or prints it
        // cut, which no phone reads.
        const int modules = QrModules(l.Payload.size(), l.Level);
        if (modules * l.Size > format_.PaperWidthDots)
            return base::Fail("lines[" + std::to_string(index) + "].qr: the QR code would be " +
                              std::to_string(modules * l.Size) + " dots wide (" + std::to_string(modules) +
                              " modules at size " + std::to_string(l.Size) + ") on paper " +
                              std::to_string(format_.PaperWidthDots) + " dots wide; at most size " +
                              std::to_string(format_.PaperWidthDots / modules) + " fits");
        Style(l.Alignment, false, 1, 1);
        // Function 165 (model 2), 167 (module size), 169 (error correction
        // level), 180 (store the data), 181 (print the stored symbol).
        qr('A', {'2', 0});
        qr('C', {byte(l.Size)});
        qr('E', {byte('0' + static_cast<int>(l.Level))});
        const std::size_t n = l.Payload.size() + 3;
        out_ += {GS, '(', 'k', byte(n & 0xFF), byte(n >> 8), '1', 'P', '0'};
        out_ += l.Payload;
        qr('Q', {'0'});
        out_ += LF;
        return {};
    }

    base::Result operator()(const BarcodeLine& l, std::size_t index)
    {
        Style(l.Alignment, false, 1, 1);
        std::string data = "{B";
        for (const char c : l.Payload) {
            data += c;
            if (c == '{') // a brace begins a code set change unless doubled
                data += '{';
        }
        const int modules = 11 * static_cast<int>(l.Payload.size()) + 35;
        const int module = std::min(MaxModuleDots, format_.PaperWidthDots / modules);
        if (module < MinModuleDots)
            return base::Fail("lines[" + std::to_string(index) + "].barcode: " + std::to_string(l.Payload.size()) +
                              " characters are too wide for the paper; at most " +
                              std::to_string((format_.PaperWidthDots / MinModuleDots - 35) / 11) + " fit");
        out_ += {GS, 'h', byte(BarcodeHeightDots), GS, 'w', byte(module), GS, 'H', 2, GS, 'f', 0};
        out_ += {GS, 'k', 73, byte(static_cast<int>(data.size()))};
        out_ += data;
        out_ += LF;
        return {};
    }

    void operator()(const FeedLine& l) { out_ += {ESC, 'd', byte(l.Lines)}; }

    // Function B: feed to the cutter, then cut, so that the last line printed
    // is not cut through.
    void operator()(const CutLine& l) { out_ += {GS, 'V', byte(l.Kind == Cut::Full ? 65 : 66), 0}; }

    void operator()(const DrawerLine& l) { out_ += {ESC, 'p', byte(l.Pin == 2 ? 0 : 1), DrawerOnTime, DrawerOffTime}; }

private:
    void qr(char fn, std::initializer_list<char> params)
    {
        const std::size_t n = params.size() + 2;
        out_ += {GS, '(', 'k', byte(n), 0, '1', fn};
        out_ += params;
    }

    const ReceiptFormat& format_;
    std::string& out_;
    std::size_t& replaced_;
    const std::size_t width_;
    // The state ESC @ leaves.
    Align align_ = Align::Left;
    bool bold_ = false;
    int size_ = 0;
};

} // namespace

int CharactersPerLine(int paperWidthDots) { return std::max(1, paperWidthDots / FontADots); }

base::Expected<Composed> WriteEscPos(const Receipt& receipt, const ReceiptFormat& format)
{
    Composed out;
    Writer writer(format, out);
    for (std::size_t i = 0; i < receipt.Lines.size(); ++i) {
        if (const auto* barcode = std::get_if<BarcodeLine>(&receipt.Lines[i])) {
            KORVEX_TRY(writer(*barcode, i));
        } else if (const auto* qr = std::get_if<QrLine>(&receipt.Lines[i])) {
            KORVEX_TRY(writer(*qr, i));
        } else {
            std::visit(
                [&](const auto& l) {
                    using T = std::decay_t<decltype(l)>;
                    if constexpr (!std::is_same_v<T, BarcodeLine> && !std::is_same_v<T, QrLine>)
                        writer(l);
                },
                receipt.Lines[i]);
        }
    }
    return out;
}

} // namespace korvex::compose
