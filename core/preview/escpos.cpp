#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/text.h"
#include "core/picture/codes.h"
#include "core/preview/codes.h"
#include "core/preview/font.h"
#include "core/preview/preview.h"
#include "core/preview/sheet.h"

// A receipt printer as its command references describe it, for the commands
// the bridge sends and the usual ones beside them: a print buffer that fills
// with characters until a line feed (or a full line) prints it, and paper
// that advances by the line's height or the line spacing, whichever is more.

namespace korvex::preview {

namespace {

using detail::CellHeight;
using detail::CellWidth;

constexpr unsigned char LF = 0x0A, ESC = 0x1B, GS = 0x1D, FS = 0x1C;

// ESC 2: the default line feed, 30 dots (3.75 mm at 203 dpi): the 24-dot
// character and 6 dots between lines.
constexpr int DefaultLineSpacing = 30;

struct Cell {
    char32_t Rune = 0;
    bool Bold = false;
    int Width = 1; // multiples of the cell
    int Height = 1;
    int Image = -1; // a column-mode picture in the line, by its index in images_, instead of a character
};

class Printer {
public:
    Printer(std::string_view bytes, const Paper& paper) : in_(bytes), paper_(paper), sheet_(paper.WidthDots)
    {
        if (paper.Table == compose::CodeTable::UTF8)
            return;
        for (int b = 0; b < 0x80; ++b)
            runes_[b] = static_cast<char32_t>(b);
        std::string upper;
        for (int b = 0x80; b < 0x100; ++b)
            upper += static_cast<char>(b);
        const std::string utf8 = compose::Decode(upper, paper.Table);
        std::size_t i = 0;
        for (int b = 0x80; b < 0x100 && i < utf8.size(); ++b) {
            char32_t rune = 0;
            const std::size_t n = base::DecodeUTF8(utf8, i, rune);
            runes_[b] = n ? rune : U'?';
            i += n ? n : 1;
        }
    }

    Picture Run()
    {
        while (pos_ < in_.size()) {
            const unsigned char c = next();
            if (c == LF)
                printLine(LineEnd::Feed);
            else if (c == ESC)
                escape();
            else if (c == GS)
                group();
            else if (c == FS)
                fs();
            else if (c >= 0x20)
                text(c);
        }
        // What is left in the print buffer without a line feed is not printed.
        if (sheet_.Torn())
            tear();
        return std::move(sheet_).Take();
    }

private:
    unsigned char next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0; }

    // A little-endian 16-bit number, low byte first.
    int word()
    {
        const int low = next();
        return low | next() << 8;
    }

    std::string_view take(std::size_t n)
    {
        const std::string_view s = in_.substr(pos_, n);
        pos_ += s.size();
        return s;
    }

    void reset()
    {
        align_ = 0;
        bold_ = false;
        width_ = height_ = 1;
        lineSpacing_ = DefaultLineSpacing;
    }

    void advance(int dots)
    {
        // Beyond the sheet's end nothing more is drawn: y_ stops there.
        y_ = std::min(y_ + dots, sheet_.MaxRows() + 1);
        sheet_.Grow(y_);
    }

    int alignedX(int width) const
    {
        const int room = std::max(0, paper_.WidthDots - width);
        return align_ == 1 ? room / 2 : align_ == 2 ? room : 0;
    }

    void text(unsigned char c)
    {
        char32_t rune = runes_[c];
        if (paper_.Table == compose::CodeTable::UTF8) {
            const std::size_t n = base::DecodeUTF8(in_, pos_ - 1, rune);
            if (n == 0)
                rune = U'?';
            else
                pos_ += n - 1;
        }
        const int w = CellWidth * width_;
        if (lineWidth_ + w > paper_.WidthDots && !line_.empty())
            printLine(LineEnd::Wrap);
        line_.push_back({rune, bold_, width_, height_});
        lineWidth_ += w;
    }

    enum class LineEnd { Feed, Wrap };

    // Prints the buffer's characters, bottoms on one line, and feeds past
    // them; a line feed with nothing in the buffer feeds one line.
    void printLine(LineEnd)
    {
        int height = 0;
        for (const Cell& cell : line_)
            height = std::max(height, cell.Image >= 0 ? images_[cell.Image].height : CellHeight * cell.Height);
        const int feed = std::max(lineSpacing_, height);
        sheet_.Grow(y_ + feed);
        int x = alignedX(lineWidth_);
        for (const Cell& cell : line_) {
            if (cell.Image >= 0) {
                const picture::Bits& image = images_[cell.Image];
                sheet_.Blit(image.View(), x, y_ + height - image.height);
                x += image.width;
                continue;
            }
            sheet_.Glyph(detail::Glyph(cell.Rune, cell.Bold), CellWidth, CellHeight, x,
                         y_ + height - CellHeight * cell.Height, cell.Width, cell.Height);
            x += CellWidth * cell.Width;
        }
        line_.clear();
        images_.clear();
        lineWidth_ = 0;
        advance(feed);
    }

    void escape()
    {
        switch (next()) {
        case '@': reset(); break;
        case 'a': align_ = std::min(2, next() % 48); break;
        case 'E':
        case 'G': bold_ = next() & 1; break;
        case '!': {
            const unsigned char mode = next();
            bold_ = mode & 0x08;
            height_ = mode & 0x10 ? 2 : 1;
            width_ = mode & 0x20 ? 2 : 1;
            break;
        }
        case '2': lineSpacing_ = DefaultLineSpacing; break;
        case '3': lineSpacing_ = next(); break;
        case 'd': feedLines(next()); break;
        case 'J': {
            const int dots = next();
            if (!line_.empty())
                printLine(LineEnd::Feed);
            advance(dots);
            break;
        }
        case 'p': take(3); break;
        case '*': columns(); break;
        case 't':
        case '-':
        case 'M':
        case 'R':
        case 'V':
        case '{':
        case 'c': next(); break;
        default: break;
        }
    }

    void feedLines(int lines)
    {
        if (!line_.empty()) {
            printLine(LineEnd::Feed);
            --lines;
        }
        advance(std::max(0, lines) * lineSpacing_);
    }

    void group()
    {
        switch (next()) {
        case '!': {
            const unsigned char size = next();
            width_ = (size >> 4 & 7) + 1;
            height_ = (size & 7) + 1;
            break;
        }
        case 'h': barHeight_ = next(); break;
        case 'w': module_ = next(); break;
        case 'H': hri_ = next() % 48; break;
        case 'f':
        case 'B':
        case 'b': next(); break;
        case 'L':
        case 'W': take(2); break;
        case 'V': cut(); break;
        case 'k': barcode(); break;
        case '(': extended(next()); break;
        case '8': bigExtended(); break;
        case 'v':
            if (next() == '0')
                raster();
            break;
        default: break;
        }
    }

    // Function A cuts where the paper is; function B feeds n dots first.
    void cut()
    {
        const unsigned char m = next();
        if (m >= 65)
            advance(next());
        const bool partial = m == 1 || m == 49 || m == 66;
        advance(1);
        // A dashed line across the paper; a partial cut leaves its middle whole.
        const int w = paper_.WidthDots;
        for (int x = 0; x < w; x += 12)
            if (!partial || x + 8 < w / 2 - 24 || x > w / 2 + 24)
                sheet_.Fill(x, y_ - 1, std::min(8, w - x), 1);
    }

    void barcode()
    {
        const unsigned char m = next();
        std::string_view data;
        if (m <= 6) {
            // The older form ends its data with NUL.
            const std::size_t end = in_.find('\0', pos_);
            data = take(end == std::string_view::npos ? in_.size() - pos_ : end - pos_);
            next();
            return; // no writer sends these kinds
        }
        data = take(next());
        if (m != 73)
            return;
        // Code set switches ("{A", "{B", "{C") and "{{", a brace in set B;
        // the writers send set B throughout.
        std::string payload;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '{' && i + 1 < data.size()) {
                if (data[++i] == '{')
                    payload += '{';
                continue;
            }
            payload += data[i];
        }
        auto bars = detail::Code128B(payload);
        if (!bars || payload.empty())
            return;
        const int width = bars->Width * module_;
        if (width > paper_.WidthDots)
            return; // a printer prints nothing of a barcode wider than the paper
        const int x = alignedX(width);
        const int text = hri_ & 1 ? CellHeight : 0; // HRI above
        const int below = hri_ & 2 ? CellHeight : 0;
        sheet_.Grow(y_ + text + barHeight_ + below);
        if (text)
            hri(payload, x, width, y_);
        for (int i = 0; i < bars->Width; ++i)
            if (bars->Dark[static_cast<std::size_t>(i)])
                sheet_.Fill(x + i * module_, y_ + text, module_, barHeight_);
        if (below)
            hri(payload, x, width, y_ + text + barHeight_);
        advance(text + barHeight_ + below);
    }

    // The human-readable text, centred under (or over) the bars in Font A.
    void hri(std::string_view payload, int x, int width, int y)
    {
        x += (width - CellWidth * static_cast<int>(payload.size())) / 2;
        for (const char c : payload) {
            sheet_.Glyph(detail::Glyph(static_cast<unsigned char>(c), false), CellWidth, CellHeight, x, y, 1, 1);
            x += CellWidth;
        }
    }

    void extended(unsigned char kind)
    {
        const std::size_t low = next();
        const std::size_t n = low | std::size_t{next()} << 8;
        const std::string_view body = take(n);
        if (kind == 'k' && body.size() >= 2 && body[0] == '1')
            qr(body);
        else if (kind == 'L')
            graphics(body);
    }

    // GS 8 L: GS ( L with a four-byte length, for pictures past 64 KiB.
    void bigExtended()
    {
        if (next() != 'L')
            return;
        std::size_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= std::size_t{next()} << (8 * i);
        graphics(take(n));
    }

    // A picture of width x height dots, rows of whole bytes from data, each
    // dot drawn scaleX by scaleY; what the data lacks stays white.
    static picture::Bits unpack(std::string_view data, int width, int height, int scaleX, int scaleY)
    {
        picture::Bits out{{}, width * scaleX, height * scaleY};
        out.bits.resize(static_cast<std::size_t>(out.Stride()) * static_cast<std::size_t>(out.height));
        const std::size_t stride = static_cast<std::size_t>((width + 7) / 8);
        for (int y = 0; y < out.height; ++y) {
            for (int x = 0; x < out.width; ++x) {
                const std::size_t at =
                    static_cast<std::size_t>(y / scaleY) * stride + static_cast<std::size_t>(x / scaleX) / 8;
                if (at < data.size() && (static_cast<unsigned char>(data[at]) & (0x80 >> (x / scaleX % 8))))
                    out.bits[static_cast<std::size_t>(y) * out.Stride() + x / 8] |=
                        static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
        return out;
    }

    // A picture printed where the line begins, by the alignment, the paper
    // advanced by its height.
    void printPicture(const picture::Bits& image)
    {
        if (!line_.empty())
            printLine(LineEnd::Feed);
        sheet_.Grow(y_ + image.height);
        sheet_.Blit(image.View(), alignedX(image.width), y_);
        advance(image.height);
    }

    // The dimensions of the bytes to come, bounded by the paper and by what
    // the command carries, so that a stray header does not make a picture
    // of millions of empty rows.
    static bool plausible(int widthDots, int height, std::size_t bytes)
    {
        return widthDots > 0 && height > 0 && widthDots <= 65535 &&
               static_cast<std::size_t>((widthDots + 7) / 8) * static_cast<std::size_t>(height) <= bytes;
    }

    // GS v 0 m xL xH yL yH: a raster picture, x bytes a row, y rows; m
    // doubles its width (1), height (2) or both (3).
    void raster()
    {
        const unsigned char m = next() % 48;
        const int bytesWide = word();
        const int rows = word();
        const std::size_t size = static_cast<std::size_t>(bytesWide) * static_cast<std::size_t>(rows);
        const std::string_view data = take(size);
        if (!plausible(bytesWide * 8, rows, data.size()))
            return;
        printPicture(unpack(data, bytesWide * 8, rows, m & 1 ? 2 : 1, m & 2 ? 2 : 1));
    }

    // GS ( L: function 112 stores a raster picture in the print buffer
    // (a bx by c xL xH yL yH, then its rows), function 50 prints it.
    void graphics(std::string_view body)
    {
        if (body.size() < 2 || body[0] != '0')
            return;
        if (body[1] == 'p' && body.size() >= 10) {
            const auto at = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
            const int scaleX = at(3) == 2 ? 2 : 1, scaleY = at(4) == 2 ? 2 : 1;
            const int width = at(6) | at(7) << 8;
            const int height = at(8) | at(9) << 8;
            const std::string_view data = body.substr(10);
            stored_.reset();
            if (plausible(width, height, data.size()))
                stored_ = unpack(data, width, height, scaleX, scaleY);
        } else if ((body[1] == '2' || body[1] == 2) && stored_) {
            printPicture(*stored_);
            stored_.reset();
        }
    }

    // ESC * m nL nH: n columns of a band in the print buffer; 8-dot modes
    // (m 0, 1) take one byte a column, 24-dot modes (32, 33) three, top dot
    // in the high bit; the single densities print each column twice as wide,
    // the 8-dot ones each dot three rows tall, as on a 203 dpi head.
    void columns()
    {
        const unsigned char m = next();
        const int n = word();
        const int bytesPerColumn = m >= 32 ? 3 : 1;
        const std::string_view data = take(static_cast<std::size_t>(n) * bytesPerColumn);
        if (m != 0 && m != 1 && m != 32 && m != 33)
            return;
        const int scaleX = m == 0 || m == 32 ? 2 : 1;
        const int scaleY = m < 32 ? 3 : 1;
        picture::Bits band{{}, n * scaleX, 8 * bytesPerColumn * scaleY};
        if (band.width == 0)
            return;
        band.bits.resize(static_cast<std::size_t>(band.Stride()) * static_cast<std::size_t>(band.height));
        for (int c = 0; c < n && static_cast<std::size_t>(c * bytesPerColumn) < data.size(); ++c) {
            for (int dot = 0; dot < 8 * bytesPerColumn; ++dot) {
                const std::size_t at = static_cast<std::size_t>(c * bytesPerColumn + dot / 8);
                if (at >= data.size() || !(static_cast<unsigned char>(data[at]) & (0x80 >> (dot % 8))))
                    continue;
                for (int sy = 0; sy < scaleY; ++sy)
                    for (int sx = 0; sx < scaleX; ++sx) {
                        const int x = c * scaleX + sx, y = dot * scaleY + sy;
                        band.bits[static_cast<std::size_t>(y) * band.Stride() + x / 8] |=
                            static_cast<std::uint8_t>(0x80 >> (x % 8));
                    }
            }
        }
        line_.push_back({0, false, 1, 1, static_cast<int>(images_.size())});
        lineWidth_ += band.width;
        images_.push_back(std::move(band));
    }

    // FS p n m: the logo stored in the printer under n, which the bridge
    // has never seen: its place is marked with a box that names it.
    void fs()
    {
        if (next() != 'p')
            return;
        const int n = next();
        next();
        if (!line_.empty())
            printLine(LineEnd::Feed);
        constexpr int boxWidth = 192, boxHeight = 96;
        const int x = alignedX(boxWidth);
        sheet_.Grow(y_ + boxHeight);
        for (int i = 0; i < boxWidth; i += 4) {
            sheet_.Fill(x + i, y_, 2, 1);
            sheet_.Fill(x + i, y_ + boxHeight - 1, 2, 1);
        }
        for (int i = 0; i < boxHeight; i += 4) {
            sheet_.Fill(x, y_ + i, 1, 2);
            sheet_.Fill(x + boxWidth - 1, y_ + i, 1, 2);
        }
        const std::string name = "logo " + std::to_string(n);
        int tx = x + (boxWidth - CellWidth * static_cast<int>(name.size())) / 2;
        for (const char c : name) {
            sheet_.Glyph(detail::Glyph(static_cast<unsigned char>(c), false), CellWidth, CellHeight, tx,
                         y_ + (boxHeight - CellHeight) / 2, 1, 1);
            tx += CellWidth;
        }
        advance(boxHeight);
    }

    void qr(std::string_view body)
    {
        switch (body[1]) {
        case 'C':
            if (body.size() > 2)
                qrSize_ = std::clamp<int>(static_cast<unsigned char>(body[2]), 1, 16);
            break;
        case 'E':
            if (body.size() > 2)
                qrLevel_ = (static_cast<unsigned char>(body[2]) - '0') & 3;
            break;
        case 'P': qrData_ = body.size() > 3 ? std::string(body.substr(3)) : std::string(); break;
        case 'Q': {
            auto symbol = picture::DrawQr(qrData_, static_cast<picture::QrLevel>(qrLevel_), qrSize_);
            if (!symbol || symbol->width > paper_.WidthDots)
                return; // what a printer cannot store or fit, it does not print
            sheet_.Grow(y_ + symbol->height);
            sheet_.Blit(symbol->View(), alignedX(symbol->width), y_);
            advance(symbol->height);
            break;
        }
        default: break;
        }
    }

    // The paper went on past what a preview holds: its last rows become a
    // torn edge, so that nobody takes the end for the receipt's.
    void tear()
    {
        const int bottom = sheet_.Height();
        for (int x = 0; x < sheet_.Width(); ++x) {
            const int tooth = std::abs(x % 16 - 8);
            sheet_.Set(x, bottom - 1 - tooth);
        }
    }

    std::string_view in_;
    const Paper& paper_;
    detail::Sheet sheet_;
    std::array<char32_t, 256> runes_{};
    std::size_t pos_ = 0;
    int y_ = 0;

    std::vector<Cell> line_;
    std::vector<picture::Bits> images_; // the column-mode bands in line_
    int lineWidth_ = 0;
    std::optional<picture::Bits> stored_; // GS ( L's picture, until printed

    // The state ESC @ leaves.
    int align_ = 0;
    bool bold_ = false;
    int width_ = 1, height_ = 1;
    int lineSpacing_ = DefaultLineSpacing;

    int barHeight_ = 162; // the usual default, in dots
    int module_ = 3;
    int hri_ = 0;
    int qrSize_ = 3;
    int qrLevel_ = 0;
    std::string qrData_;
};

} // namespace

std::size_t DrawingBytes(int widthDots)
{
    const std::size_t width = static_cast<std::size_t>(std::max(1, widthDots));
    const std::size_t rows = std::max<std::size_t>(1, MaxDots / width);
    return (width + 7) / 8 * rows;
}

std::size_t PngBytes(const Picture& picture)
{
    const std::size_t bytes = static_cast<std::size_t>(picture.Width) * static_cast<std::size_t>(picture.Height);
    const std::size_t filtered = bytes + static_cast<std::size_t>(picture.Height); // a filter byte a row
    constexpr std::size_t hashHeads = 16384 * sizeof(void*);
    return bytes + filtered * (2 + sizeof(void*)) + hashHeads;
}

Picture DrawEscPos(std::string_view bytes, const Paper& paper) { return Printer(bytes, paper).Run(); }

} // namespace korvex::preview
