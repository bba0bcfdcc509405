/*
 * Turns a printer's ESC/POS bytes back into readable entries, or into the pictures they draw. Run
 * takes the bytes one by one: printable ones gather in a text buffer until a line feed writes them
 * out with the current style, and ESC, GS and FS lead to the commands, which change that style,
 * write an entry or add picture rows. Bands of rows are joined into one picture, which stays open
 * until something else arrives, so the other commands close it before writing their own entry and
 * the order of the stream is kept.
 */
#include "core/compose/testing/escpos_reader.h"

#include <cstdint>
#include <cstdio>

namespace korvex::compose::testing {

namespace {

// Reads one stream once. It keeps a view of the bytes, not a copy, so they must outlive the
// reader.
class Reader {
public:
    Reader(std::string_view bytes, CodeTable table) : in_(bytes), table_(table) { }

    std::vector<std::string> Run()
    {
        while (pos_ < in_.size()) {
            const auto c = next();
            if (c == 0x0A) {
                // The line feed after a column stripe moves the paper to the next band and is part
                // of the picture. Closing the picture here would split it into one entry a stripe.
                if (afterStripe_) {
                    afterStripe_ = false;
                    continue;
                }
                closePicture();
                flush();
                continue;
            }
            // Both marks apply to the very next byte, so they are cleared before the command is
            // read; code() and stripe() set them again while it runs.
            afterCode_ = false;
            afterStripe_ = false;
            if (c == 0x1B) {
                escape();
            } else if (c == 0x1D) {
                group();
            } else if (c == 0x1C) {
                closePicture();
                if (next() == 'p') {
                    const auto n = next();
                    next();
                    out_.push_back("[logo " + std::to_string(n) + "]");
                } else {
                    unknown(0x1C);
                }
            } else if (c < 0x20 || c == 0x7F) {
                closePicture();
                unknown(c);
            } else {
                closePicture();
                text_ += static_cast<char>(c);
            }
        }
        closePicture();
        // Text is printed by its line feed, so what remains at the end is marked instead of
        // passing for a printed line.
        if (!text_.empty())
            out_.push_back("[unterminated] " + Decode(text_, table_));
        return out_;
    }

    std::vector<picture::Bits> Pictures()
    {
        // Run is called for the pictures it gathers, and its transcript is dropped. They are moved
        // out, so a second call would not return them again.
        Run();
        return std::move(pictures_);
    }

private:
    // Gives 0 past the end, so a command cut off there reads its missing parameters as zeros and
    // the loop in Run still ends.
    unsigned char next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0; }

    // Returns fewer bytes than asked for when the stream ends first; callers that need a minimum
    // check the size.
    std::string take(std::size_t n)
    {
        std::string s(in_.substr(pos_, n));
        pos_ += s.size();
        return s;
    }

    // Shows the byte that was not recognised, for ESC and GS commands the letter after them.
    // Parameters are not skipped, as their length is not known, and are read on as text or
    // commands.
    void unknown(unsigned char c)
    {
        char buf[24];
        std::snprintf(buf, sizeof buf, "[unknown 0x%02x]", c);
        out_.emplace_back(buf);
    }

    void flush()
    {
        // The line feed straight after a code ends the code's own line and adds no entry. Any
        // other empty line does give one.
        if (afterCode_ && text_.empty()) {
            afterCode_ = false;
            return;
        }
        std::string style;
        auto add = [&](const std::string& s) { style += (style.empty() ? "" : " ") + s; };
        if (align_ == 1)
            add("center");
        if (align_ == 2)
            add("right");
        if (bold_)
            add("bold");
        // The high half of the byte is the width less one, the low half the height less one: 0x11
        // gives 2x2 and 0x10 gives 2x1.
        if (size_ != 0)
            add(std::to_string((size_ >> 4) + 1) + "x" + std::to_string((size_ & 0x0F) + 1));
        const std::string text = Decode(text_, table_);
        out_.push_back(style.empty() ? text : "[" + style + "] " + text);
        text_.clear();
    }

    // A code printed where the line's alignment puts it.
    void code(const std::string& what, const std::string& payload)
    {
        const char* where[] = {"", "center ", "right "};
        // Appended piece by piece: GCC 12 takes a chain of + here for an
        // overlapping copy (-Wrestrict, a false alarm) once inlined.
        std::string entry = "[";
        entry += where[align_ % 3];
        entry += what;
        entry += "] ";
        entry += payload;
        out_.push_back(std::move(entry));
        afterCode_ = true;
    }

    // Rows of a picture: joined to the open one when it has the same
    // command and width, else the start of a new one.
    void addRows(std::string_view kind, int width, const std::vector<std::uint8_t>& rows, int count)
    {
        // A band shorter than FullBand is a picture's last, so rows after it start a new picture
        // even at the same width: 300 rows come as 128, 128 and 44. The test of open_ must come
        // first, since back() needs a picture to exist.
        if (!open_ || openKind_ != kind || pictures_.back().width != width || lastBand_ < FullBand) {
            closePicture();
            pictures_.push_back({{}, width, 0});
            open_ = true;
            openKind_ = kind;
            openAlign_ = align_;
        }
        auto& p = pictures_.back();
        p.bits.insert(p.bits.end(), rows.begin(), rows.end());
        p.height += count;
        // Stripes are 8 or 24 rows high, far below a full band, so they are recorded as full to
        // let the next one join.
        lastBand_ = kind == "column" ? FullBand : count;
    }

    void closePicture()
    {
        // Does nothing when no picture is open, so it can be called ahead of any entry. The closed
        // picture stays in pictures_ for Pictures().
        if (!open_)
            return;
        open_ = false;
        const char* where[] = {"", "center ", "right "};
        const auto& p = pictures_.back();
        std::string entry = "[";
        entry += where[openAlign_ % 3];
        entry += "picture ";
        entry += std::to_string(p.width);
        entry += 'x';
        entry += std::to_string(p.height);
        entry += ' ';
        entry += openKind_;
        entry += ']';
        out_.push_back(std::move(entry));
    }

    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        const std::string s = take(n);
        return {s.begin(), s.end()};
    }

    // ESC * m nL nH: columns of 8 or 24 dots, turned into rows.
    void stripe()
    {
        const auto m = next();
        const int n = next() | next() << 8;
        const int high = m >= 32 ? 3 : 1;
        const auto data = bytes(static_cast<std::size_t>(n) * high);
        const int stride = (n + 7) / 8;
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * 8 * high, 0);
        // Stops at the last whole column if the data is short. The top bit of a column's first
        // byte is its top dot: for x 10, k 1 and bit 2 the dot goes to row 10, byte 10 / 8 = 1 of
        // that row, mask 0x80 >> 2.
        for (int x = 0; x < n && static_cast<std::size_t>(x * high + high - 1) < data.size(); ++x)
            for (int k = 0; k < high; ++k)
                for (int bit = 0; bit < 8; ++bit)
                    if (data[static_cast<std::size_t>(x * high + k)] & (0x80 >> bit))
                        rows[static_cast<std::size_t>((k * 8 + bit) * stride + x / 8)] |=
                            static_cast<std::uint8_t>(0x80 >> (x % 8));
        // The width is rounded up to whole bytes, so 10 columns are reported as 16. A mode other
        // than 33 gets another name, which shows in the transcript and keeps its rows apart.
        addRows(m == 33 ? "column" : "column-other-density", stride * 8, rows, 8 * high);
        afterStripe_ = true;
    }

    void escape()
    {
        const auto c = next();
        // Handled before closePicture, so that one stripe can join the last.
        if (c == '*')
            return stripe();
        closePicture();
        switch (c) {
        case '3': next(); break; // line spacing: the column pictures' own
        case '2': break;
        // Resets the line style and writes no entry, which is why transcripts do not begin with
        // one for the reset.
        case '@':
            align_ = 0;
            bold_ = false;
            size_ = 0;
            break;
        case 't': out_.push_back("[table " + std::to_string(next()) + "]"); break;
        // The parameter may be a number or its digit: 1 and '1', which is 49, both give 1.
        case 'a': align_ = next() % 48; break;
        case 'E': bold_ = next() & 1; break;
        case 'd': out_.push_back("[feed " + std::to_string(next()) + "]"); break;
        case 'p': {
            const auto pin = next();
            const auto on = next();
            const auto off = next();
            std::string entry = "[drawer pin ";
            // Pin parameters 0 and '0' mean pin 2, and any other is shown as 5. The times count
            // units of 2 ms, so 50 reads as 100 ms.
            entry += pin % 48 == 0 ? "2" : "5";
            entry += " on " + std::to_string(on * 2);
            entry += "ms off " + std::to_string(off * 2);
            entry += "ms]";
            out_.push_back(std::move(entry));
            break;
        }
        default: unknown(c);
        }
    }

    void group()
    {
        const auto c = next();
        // Raster and graphics rows are dealt with before closePicture, so that their bands can
        // join the open picture.
        if (c == 'v') {
            // GS v 0 m xL xH yL yH: x bytes a row, y rows.
            next();
            next();
            const int x = next() | next() << 8;
            const int y = next() | next() << 8;
            // The row length is given in bytes, so 72 means a picture 576 dots wide.
            return addRows("raster", x * 8, bytes(static_cast<std::size_t>(x) * y), y);
        }
        // Looks at the letter without taking it, because the '(' case below has to read it for QR
        // codes.
        if (c == '(' && pos_ < in_.size() && in_[pos_] == 'L') {
            ++pos_;
            const std::size_t p = next() | std::size_t{next()} << 8;
            const std::string body = take(p);
            // Function 112 stores a band after ten bytes of header and draws nothing; function 50
            // then adds the stored rows to the picture.
            if (body.size() >= 10 && body[1] == 112) {
                // m fn a bx by c xL xH yL yH data: stored until printed.
                const auto u = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(body[i])); };
                storedWidth_ = u(6) | u(7) << 8;
                storedRows_ = u(8) | u(9) << 8;
                stored_.assign(body.begin() + 10, body.end());
            } else if (body.size() == 2 && body[1] == 50) {
                addRows("graphics", storedWidth_, stored_, storedRows_);
            } else {
                closePicture();
                unknown('(');
            }
            return;
        }
        closePicture();
        switch (c) {
        case '!': size_ = next(); break;
        case 'h':
        case 'H':
        case 'f': next(); break;
        case 'w': module_ = next(); break;
        case 'V': {
            const auto m = next();
            // From 65 on the command carries one more byte, the feed before the cut. Left unread,
            // it would turn up as text or a command.
            if (m >= 65)
                next();
            const bool full = m == 0 || m == 48 || m == 65;
            out_.push_back(std::string("[cut ") + (full ? "full" : "partial") + "]");
            break;
        }
        case 'k': {
            const auto m = next();
            const std::string data = take(next());
            std::string payload;
            for (std::size_t i = 0; i < data.size(); ++i) {
                // In CODE128 data a brace starts a two-byte code: {B selects a code set and is
                // dropped, {{ is one brace. So {BINV-{{2026} reads as INV-{2026}.
                if (data[i] == '{' && i + 1 < data.size()) {
                    if (data[++i] == '{')
                        payload += '{';
                    continue;
                }
                payload += data[i];
            }
            code("barcode " + std::string(m == 73 ? "CODE128" : "type " + std::to_string(m)) + " module " +
                     std::to_string(module_),
                 payload);
            break;
        }
        case '(': {
            if (next() != 'k')
                return unknown('(');
            const std::size_t low = next();
            const std::size_t n = low | std::size_t{next()} << 8;
            const std::string body = take(n);
            if (body.size() < 2)
                return unknown('k');
            // Size, level and data arrive in separate commands and are kept in fields; the print
            // command Q alone makes an entry. The level's digit picks from LMQH, so '1' gives M.
            if (body[1] == 'C')
                qrSize_ = static_cast<unsigned char>(body[2]);
            else if (body[1] == 'E')
                qrEcc_ = "LMQH"[(body[2] - '0') & 3];
            else if (body[1] == 'P')
                qrData_ = body.substr(3);
            else if (body[1] == 'Q')
                code("qr size " + std::to_string(qrSize_) + " ecc " + qrEcc_, qrData_);
            break;
        }
        default: unknown(c);
        }
    }

    std::string_view in_;
    CodeTable table_;
    std::size_t pos_ = 0;
    std::vector<std::string> out_;
    std::string text_;
    int align_ = 0;
    bool bold_ = false;
    int size_ = 0;
    int module_ = 0;
    // Size and level shown for a code that is printed before any command sets them.
    int qrSize_ = 3;
    char qrEcc_ = 'L';
    std::string qrData_;
    bool afterCode_ = false;
    std::vector<picture::Bits> pictures_;
    // While true, the last of pictures_ is the one being built.
    bool open_ = false;
    bool afterStripe_ = false;
    std::string_view openKind_;
    int openAlign_ = 0;
    // The writer's bands are this tall but for a picture's last one.
    static constexpr int FullBand = 128;
    int lastBand_ = FullBand;
    std::vector<std::uint8_t> stored_;
    int storedWidth_ = 0;
    int storedRows_ = 0;
};

} // namespace

std::vector<std::string> ReadEscPos(std::string_view bytes, CodeTable table) { return Reader(bytes, table).Run(); }

std::vector<picture::Bits> ReadEscPosPictures(std::string_view bytes)
{
    // The table is needed just to decode text, which is dropped here, so any would do.
    return Reader(bytes, CodeTable::UTF8).Pictures();
}

} // namespace korvex::compose::testing
