#include "core/compose/escpos_reader.h"

#include <cstdio>

namespace korvex::compose::testing {

namespace {

class Reader {
public:
    Reader(std::string_view bytes, CodeTable table) : in_(bytes), table_(table) { }

    std::vector<std::string> Run()
    {
        while (pos_ < in_.size()) {
            const auto c = next();
            if (c == 0x0A) {
                flush();
                continue;
            }
            afterCode_ = false;
            if (c == 0x1B)
                escape();
            else if (c == 0x1D)
                group();
            else if (c < 0x20 || c == 0x7F)
                unknown(c);
            else
                text_ += static_cast<char>(c);
        }
        if (!text_.empty())
            out_.push_back("[unterminated] " + Decode(text_, table_));
        return out_;
    }

private:
    unsigned char next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0; }

    std::string take(std::size_t n)
    {
        std::string s(in_.substr(pos_, n));
        pos_ += s.size();
        return s;
    }

    void unknown(unsigned char c)
    {
        char buf[24];
        std::snprintf(buf, sizeof buf, "[unknown 0x%02x]", c);
        out_.emplace_back(buf);
    }

    void flush()
    {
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
        out_.push_back("[" + std::string(where[align_ % 3]) + what + "] " + payload);
        afterCode_ = true;
    }

    void escape()
    {
        const auto c = next();
        switch (c) {
        case '@':
            align_ = 0;
            bold_ = false;
            size_ = 0;
            break;
        case 't': out_.push_back("[table " + std::to_string(next()) + "]"); break;
        case 'a': align_ = next() % 48; break;
        case 'E': bold_ = next() & 1; break;
        case 'd': out_.push_back("[feed " + std::to_string(next()) + "]"); break;
        case 'p': {
            const auto pin = next();
            const auto on = next();
            const auto off = next();
            out_.push_back("[drawer pin " + std::string(pin % 48 == 0 ? "2" : "5") + " on " + std::to_string(on * 2) +
                           "ms off " + std::to_string(off * 2) + "ms]");
            break;
        }
        default: unknown(c);
        }
    }

    void group()
    {
        const auto c = next();
        switch (c) {
        case '!': size_ = next(); break;
        case 'h':
        case 'H':
        case 'f': next(); break;
        case 'w': module_ = next(); break;
        case 'V': {
            const auto m = next();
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
    int qrSize_ = 3;
    char qrEcc_ = 'L';
    std::string qrData_;
    bool afterCode_ = false;
};

} // namespace

std::vector<std::string> ReadEscPos(std::string_view bytes, CodeTable table) { return Reader(bytes, table).Run(); }

} // namespace korvex::compose::testing
