#include <algorithm>

#include "core/compose/fields.h"
#include "core/compose/pictures.h"
#include "core/compose/receipt.h"
#include "core/compose/text_layout.h"
#include "core/picture/codes.h"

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
constexpr char FS = 0x1C;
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

// Pictures go in bands of at most this many rows, so that a printer with a
// small receive buffer prints a tall one as it comes instead of waiting for
// all of it (or dropping what overflows).
constexpr int BandRows = 128;
// GS ( L counts its parameters in two bytes: ten of them, then the data.
constexpr std::size_t MaxGraphicsData = 65535 - 10;
// ESC * 24-dot double density: 24 rows a stripe, each column three bytes.
constexpr int StripeRows = 24;

char byte(int n) { return static_cast<char>(static_cast<unsigned char>(n)); }

std::string where(std::size_t index, const char* key) { return "lines[" + std::to_string(index) + "]." + key; }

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
        if (format_.Codes == CodesAs::Image) {
            auto drawn = picture::DrawQr(l.Payload, static_cast<picture::QrLevel>(l.Level), l.Size);
            if (!drawn)
                return base::Fail(where(index, "qr") + ": " + drawn.error().Message());
            if (drawn->width > format_.PaperWidthDots)
                return base::Fail(where(index, "qr") + ": at size " + std::to_string(l.Size) + " the code is " +
                                  std::to_string(drawn->width) + " dots wide, the paper " +
                                  std::to_string(format_.PaperWidthDots));
            // The quiet zone above and below, four cells as the code needs; the
            // alignment leaves room on the sides.
            const std::size_t quiet = static_cast<std::size_t>(drawn->Stride()) * 4 * static_cast<std::size_t>(l.Size);
            drawn->bits.insert(drawn->bits.begin(), quiet, 0);
            drawn->bits.insert(drawn->bits.end(), quiet, 0);
            drawn->height += 8 * l.Size;
            KORVEX_TRY(Picture(*drawn, l.Alignment, index, "qr"));
            return {};
        }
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
        if (format_.Codes == CodesAs::Image) {
            // The bars as a picture, and the text a printer puts under them.
            auto drawn = picture::DrawCode128(l.Payload, module, BarcodeHeightDots);
            if (!drawn)
                return base::Fail(where(index, "barcode") + ": " + drawn.error().Message());
            KORVEX_TRY(Picture(*drawn, l.Alignment, index, "barcode"));
            Line(l.Payload);
            return {};
        }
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

    base::Result operator()(const ImageLine& l, std::size_t index)
    {
        auto dots = detail::Dots(l.Png, l.Mode, format_.PaperWidthDots, MaxPictureDots, where(index, "image"));
        if (!dots)
            return base::Fail(dots.error());
        return Picture(*dots, l.Alignment, index, "image");
    }

    // FS p n m: the logo stored in the printer, normal size.
    void operator()(const LogoLine& l) { out_ += {FS, 'p', byte(l.Number), 0}; }

    // The picture where the alignment puts it, in the printer's command.
    base::Result Picture(const picture::Bits& dots, Align align, std::size_t index, const char* key)
    {
        if (dots.height > MaxReceiptPictureDots - pictureRows_)
            return base::Fail(where(index, key) + ": the receipt's pictures would take more than " +
                              std::to_string(MaxReceiptPictureDots) + " dots of paper together");
        pictureRows_ += dots.height;
        Style(align, false, 1, 1);
        switch (format_.Images) {
        case ImageCommand::Raster: raster(dots); break;
        case ImageCommand::Graphics: graphics(dots); break;
        case ImageCommand::Column: columns(dots); break;
        }
        return {};
    }

private:
    void rows(const picture::Bits& dots, int first, int count)
    {
        const std::size_t stride = static_cast<std::size_t>(dots.Stride());
        const auto* begin = reinterpret_cast<const char*>(dots.bits.data()) + static_cast<std::size_t>(first) * stride;
        out_.append(begin, stride * static_cast<std::size_t>(count));
    }

    // GS v 0 m xL xH yL yH: m 0 is normal size, x counts bytes, y rows.
    void raster(const picture::Bits& dots)
    {
        const int stride = dots.Stride();
        for (int y = 0; y < dots.height; y += BandRows) {
            const int n = std::min(BandRows, dots.height - y);
            out_ += {GS, 'v', '0', 0, byte(stride & 0xFF), byte(stride >> 8), byte(n & 0xFF), byte(n >> 8)};
            rows(dots, y, n);
        }
    }

    // GS ( L function 112 stores a band in the graphics buffer (a 48: one
    // bit a dot; bx, by 1: normal size; c 49: the first colour; x counts
    // dots, y rows), function 50 prints it.
    void graphics(const picture::Bits& dots)
    {
        const std::size_t stride = static_cast<std::size_t>(dots.Stride());
        const int band = std::min<int>(BandRows, static_cast<int>(MaxGraphicsData / stride));
        for (int y = 0; y < dots.height; y += band) {
            const int n = std::min(band, dots.height - y);
            const std::size_t p = 10 + stride * static_cast<std::size_t>(n);
            out_ += {GS,
                     '(',
                     'L',
                     byte(static_cast<int>(p & 0xFF)),
                     byte(static_cast<int>(p >> 8)),
                     48,
                     112,
                     48,
                     1,
                     1,
                     49,
                     byte(dots.width & 0xFF),
                     byte(dots.width >> 8),
                     byte(n & 0xFF),
                     byte(n >> 8)};
            rows(dots, y, n);
            out_ += {GS, '(', 'L', 2, 0, 48, 50};
        }
    }

    // ESC * 33 nL nH: a stripe of 24 rows, each column three bytes from the
    // top, n columns; the stripes touch with the line spacing at 24 dots,
    // and the default spacing comes back after them.
    void columns(const picture::Bits& dots)
    {
        out_ += {ESC, '3', byte(StripeRows)};
        const std::size_t stride = static_cast<std::size_t>(dots.Stride());
        for (int y = 0; y < dots.height; y += StripeRows) {
            out_ += {ESC, '*', 33, byte(dots.width & 0xFF), byte(dots.width >> 8)};
            for (int x = 0; x < dots.width; ++x) {
                for (int k = 0; k < 3; ++k) {
                    int column = 0;
                    for (int bit = 0; bit < 8; ++bit) {
                        const int row = y + k * 8 + bit;
                        const bool black =
                            row < dots.height &&
                            (dots.bits[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(x / 8)] &
                             (0x80 >> (x % 8)));
                        column |= black ? 0x80 >> bit : 0;
                    }
                    out_ += byte(column);
                }
            }
            out_ += LF;
        }
        out_ += {ESC, '2'};
    }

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
    int pictureRows_ = 0;
};

} // namespace

int CharactersPerLine(int paperWidthDots) { return std::max(1, paperWidthDots / FontADots); }

base::Expected<Composed> WriteEscPos(const Receipt& receipt, const ReceiptFormat& format)
{
    Composed out;
    Writer writer(format, out);
    for (std::size_t i = 0; i < receipt.Lines.size(); ++i) {
        // The lines that can fail are told where they stand.
        const auto written = std::visit(
            [&](const auto& l) -> base::Result {
                if constexpr (std::is_invocable_v<Writer&, decltype(l), std::size_t>) {
                    return writer(l, i);
                } else {
                    writer(l);
                    return {};
                }
            },
            receipt.Lines[i]);
        KORVEX_TRY(written);
    }
    return out;
}

} // namespace korvex::compose
