#include "core/picture/testing/png_maker.h"

#include <array>

namespace korvex::picture::testing {

namespace {

std::uint32_t crc32(const std::string& data)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : data)
        c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

std::string header(int width, int height, int depth, int colour, bool interlaced)
{
    std::string ihdr;
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlaced ? 1 : 0)};
    return "\x89PNG\r\n\x1a\n" + Chunk("IHDR", ihdr);
}

// A zlib stream of stored blocks.
std::string zlibStored(const std::string& raw)
{
    std::string out = "\x78\x01";
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + n == raw.size();
        out += static_cast<char>(last ? 1 : 0);
        out += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
                static_cast<char>((~n >> 8) & 0xFF)};
        out += raw.substr(pos, n);
        pos += n;
    } while (pos < raw.size());
    std::uint32_t a = 1, b = 0;
    for (const char c : raw) {
        a = (a + static_cast<unsigned char>(c)) % 65521;
        b = (b + a) % 65521;
    }
    put32(out, b << 16 | a);
    return out;
}

int channels(PngColour colour)
{
    switch (colour) {
    case PngColour::Grey:
    case PngColour::Palette: return 1;
    case PngColour::GreyAlpha: return 2;
    case PngColour::Rgb: return 3;
    case PngColour::Rgba: return 4;
    }
    return 1;
}

// The filtered rows (filter 0) of the pixels at x0 + i·dx, y0 + j·dy.
void rows(const PngShape& shape, int x0, int y0, int dx, int dy, std::string& out)
{
    const int ch = channels(shape.Colour);
    for (int y = y0; y < shape.Height; y += dy) {
        if (x0 >= shape.Width)
            return;
        out += '\0';
        int bits = 0, acc = 0;
        for (int x = x0; x < shape.Width; x += dx) {
            const auto s = shape.Samples(x, y);
            for (int c = 0; c < ch; ++c) {
                const int v = s[static_cast<std::size_t>(c)];
                if (shape.Depth == 16) {
                    out += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
                } else if (shape.Depth == 8) {
                    out += static_cast<char>(v);
                } else {
                    acc = acc << shape.Depth | v;
                    bits += shape.Depth;
                    if (bits == 8) {
                        out += static_cast<char>(acc);
                        bits = acc = 0;
                    }
                }
            }
        }
        if (bits)
            out += static_cast<char>(acc << (8 - bits));
    }
}

} // namespace

std::string Chunk(const std::string& type, const std::string& data)
{
    std::string out;
    put32(out, static_cast<std::uint32_t>(data.size()));
    out += type + data;
    put32(out, crc32(type + data));
    return out;
}

std::string MakeHeader(int width, int height, int depth, PngColour colour)
{
    return header(width, height, depth, static_cast<int>(colour), false);
}

std::string MakePng(const PngShape& shape)
{
    std::string out = header(shape.Width, shape.Height, shape.Depth, static_cast<int>(shape.Colour), shape.Interlaced);
    if (shape.Colour == PngColour::Palette) {
        out += Chunk("PLTE", std::string(shape.Palette.begin(), shape.Palette.end()));
        if (!shape.PaletteAlpha.empty())
            out += Chunk("tRNS", std::string(shape.PaletteAlpha.begin(), shape.PaletteAlpha.end()));
    }
    std::string raw;
    if (shape.Interlaced) {
        constexpr int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : passes)
            rows(shape, p[0], p[1], p[2], p[3], raw);
    } else {
        rows(shape, 0, 0, 1, 1, raw);
    }
    return out + Chunk("IDAT", zlibStored(raw)) + Chunk("IEND", "");
}

std::string MakeInflatingPng(int width, int height, std::size_t inflated)
{
    // One fixed-Huffman block: a literal zero, then copies of 258 bytes at
    // distance 1 (length code 285, 8 bits; distance code 0, 5 bits), then
    // the end of the block.
    std::string deflate;
    std::uint32_t acc = 0;
    int bits = 0;
    const auto put = [&](std::uint32_t v, int n) { // LSB first
        acc |= v << bits;
        bits += n;
        while (bits >= 8) {
            deflate += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    };
    const auto huffman = [&](std::uint32_t code, int n) { // codes go MSB first
        for (int i = n - 1; i >= 0; --i)
            put(code >> i & 1, 1);
    };
    put(1, 1);        // last block
    put(1, 2);        // fixed Huffman
    huffman(0x30, 8); // literal 0
    for (std::size_t n = 1; n < inflated; n += 258) {
        huffman(0xC5, 8); // length 258: code 285 is 11000101
        huffman(0, 5);    // distance 1
    }
    huffman(0, 7); // end of block
    put(0, 7);
    std::string zlib = "\x78\x01" + deflate;
    put32(zlib, 0); // a wrong checksum: the decoder gives up on size first
    return header(width, height, 8, 0, false) + Chunk("IDAT", zlib) + Chunk("IEND", "");
}

} // namespace korvex::picture::testing
