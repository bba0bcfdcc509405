// What a picture costs the bridge: a 576 x 800 photo-like PNG decoded and
// dithered to dots, and a receipt composed with a logo beside one without.
// Prints one line per figure, each the median of its runs; writes the
// photo's pixels as RGBA to the file given, for the browser encoder's run
// on the same pixels (bench/js/encode.mjs).
//   korvex-picture-bench RGBA_FILE

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/compose/receipt.h"
#include "core/picture/png.h"
#include "core/picture/tone.h"

namespace {

using namespace korvex;
using Clock = std::chrono::steady_clock;

template <typename F>
double medianMicroseconds(int runs, F&& f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Smooth shading with fine texture, as a photo has: what dithering is for.
picture::Grey photo(int width, int height)
{
    picture::Grey g{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height), width, height};
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int shade = (x * 255 / width + y * 255 / height) / 2 + static_cast<int>(seed >> 28) - 8;
            g.pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(std::clamp(shade, 0, 255));
        }
    return g;
}

std::string base64(const std::string& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvex-picture-bench RGBA_FILE\n");
        return 2;
    }
    const picture::Grey source = photo(576, 800);
    const auto png = picture::EncodePng(source.View());
    if (!png)
        return 1;
    {
        std::ofstream rgba(argv[1], std::ios::binary);
        for (const std::uint8_t v : source.pixels) {
            const char pixel[4] = {static_cast<char>(v), static_cast<char>(v), static_cast<char>(v), '\xff'};
            rgba.write(pixel, 4);
        }
    }

    const double decode = medianMicroseconds(21, [&] { (void)picture::DecodePng(*png); });
    const double both = medianMicroseconds(21, [&] {
        auto grey = picture::DecodePng(*png);
        (void)picture::ToBits(grey->View(), picture::Toning::Dither);
    });
    std::printf("  576 x 800 PNG (%zu KiB): decoded %.2f ms, decoded and dithered %.2f ms\n", png->size() / 1024,
                decode / 1000, both / 1000);

    // A receipt of 30 lines, and the same with a 384 x 128 logo on top.
    picture::Grey logo{std::vector<std::uint8_t>(384 * 128), 384, 128};
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 384; ++x)
            logo.pixels[static_cast<std::size_t>(y) * 384 + x] = ((x / 16 + y / 16) % 2) ? 255 : 0;
    std::string lines;
    for (int i = 0; i < 30; ++i)
        lines += R"(,{"columns": ["Consultation )" + std::to_string(i) + R"(", "25,000.00"]})";
    const std::string plain = R"({"lines": [{"text": "Zahanati Clinic", "align": "center"})" + lines + "]}";
    const std::string withLogo = R"({"lines": [{"image": ")" + base64(*picture::EncodePng(logo.View())) +
                                 R"("}, {"text": "Zahanati Clinic", "align": "center"})" + lines + "]}";
    const compose::ReceiptFormat format{576, compose::CodeTable::PC858, 19};
    const auto composeReceipt = [&](const std::string& json) {
        auto receipt = compose::ParseReceipt(json);
        (void)compose::WriteEscPos(*receipt, format);
    };
    const double without = medianMicroseconds(101, [&] { composeReceipt(plain); });
    const double with = medianMicroseconds(101, [&] { composeReceipt(withLogo); });
    std::printf("  receipt of 31 lines: %.1f us; with a 384 x 128 logo: %.1f us (the logo %.1f us)\n", without, with,
                with - without);
    return 0;
}
