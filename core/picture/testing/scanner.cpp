#include "core/picture/testing/scanner.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#ifdef KORVEX_ZBARIMG
#include <unistd.h>
#endif

#include "core/picture/png.h"

namespace korvex::picture::testing {

namespace {

Bits framed(const Bits& in, int margin)
{
    Bits out{{}, in.width + 2 * margin, in.height + 2 * margin};
    out.bits.assign(static_cast<std::size_t>(out.Stride()) * static_cast<std::size_t>(out.height), 0);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            if (in.bits[static_cast<std::size_t>(y * in.Stride() + x / 8)] & (0x80 >> (x % 8)))
                out.bits[static_cast<std::size_t>((y + margin) * out.Stride() + (x + margin) / 8)] |=
                    static_cast<std::uint8_t>(0x80 >> ((x + margin) % 8));
    return out;
}

} // namespace

std::optional<std::string> Scan(const Bits& picture)
{
#ifndef KORVEX_ZBARIMG
    (void)picture;
    (void)framed;
    return std::nullopt;
#else
    auto png = EncodePng(framed(picture, 40).View());
    if (!png)
        return "EncodePng: " + png.error().Message();
    // The file holds test data only, and goes at once.
    static std::atomic<int> serial{0};
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvex-scan-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".png");
    std::ofstream(path, std::ios::binary) << *png;
    std::string out;
    if (FILE* p = popen((std::string(KORVEX_ZBARIMG) + " --raw -q " + path.string() + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(path);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
#endif
}

} // namespace korvex::picture::testing
