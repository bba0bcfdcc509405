#include "core/picture/tone.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvex::picture {

namespace {

// How the old pixels of one axis (count `from`) cover the new ones (count
// `to`): in units where an old pixel is `to` long and a new one `from`, the
// old pixel i spans [i·to, (i+1)·to), the new one j [j·from, (j+1)·from).
struct Cover {
    int First = 0;                    // the first old pixel under the new one
    std::vector<std::uint32_t> Parts; // how much of each old pixel from First on
};

std::vector<Cover> covers(int from, int to)
{
    std::vector<Cover> out(static_cast<std::size_t>(to));
    for (int j = 0; j < to; ++j) {
        const std::int64_t begin = static_cast<std::int64_t>(j) * from;
        const std::int64_t end = begin + from;
        Cover& c = out[static_cast<std::size_t>(j)];
        c.First = static_cast<int>(begin / to);
        for (int i = c.First; i < from && static_cast<std::int64_t>(i) * to < end; ++i) {
            const std::int64_t lo = std::max<std::int64_t>(begin, static_cast<std::int64_t>(i) * to);
            const std::int64_t hi = std::min<std::int64_t>(end, static_cast<std::int64_t>(i + 1) * to);
            c.Parts.push_back(static_cast<std::uint32_t>(hi - lo));
        }
    }
    return out;
}

} // namespace

Grey ScaleDown(GreyView image, int width)
{
    width = std::clamp(width, 1, std::max(1, image.width));
    const int height = std::max(
        1, static_cast<int>((static_cast<std::int64_t>(image.height) * width + image.width / 2) / image.width));
    Grey out{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)), width,
             height};
    if (width == image.width && height == image.height) {
        std::copy(image.pixels.begin(), image.pixels.end(), out.pixels.begin());
        return out;
    }
    const auto across = covers(image.width, width);
    const auto down = covers(image.height, height);
    // Sums weighted by the parts, divided once at the end: the parts of one
    // new pixel add up to image.width across and image.height down.
    std::vector<std::uint64_t> rowSums(static_cast<std::size_t>(width));
    const std::uint64_t whole = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
    for (int y = 0; y < height; ++y) {
        std::fill(rowSums.begin(), rowSums.end(), 0);
        const Cover& dc = down[static_cast<std::size_t>(y)];
        for (std::size_t r = 0; r < dc.Parts.size(); ++r) {
            const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(dc.First + static_cast<int>(r)) *
                                                                static_cast<std::size_t>(image.width);
            for (int x = 0; x < width; ++x) {
                const Cover& ac = across[static_cast<std::size_t>(x)];
                std::uint64_t sum = 0;
                for (std::size_t k = 0; k < ac.Parts.size(); ++k)
                    sum += static_cast<std::uint64_t>(row[ac.First + static_cast<int>(k)]) * ac.Parts[k];
                rowSums[static_cast<std::size_t>(x)] += sum * dc.Parts[r];
            }
        }
        std::uint8_t* outRow = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x)
            outRow[x] = static_cast<std::uint8_t>((rowSums[static_cast<std::size_t>(x)] + whole / 2) / whole);
    }
    return out;
}

Bits ToBits(GreyView image, Toning toning)
{
    Bits out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t stride = static_cast<std::size_t>(out.Stride());
    out.bits.assign(stride * static_cast<std::size_t>(out.height), 0);
    const auto set = [&](int x, int y) {
        out.bits[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x / 8)] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
    };
    const auto pixel = [&](int x, int y) {
        return static_cast<int>(image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                             static_cast<std::size_t>(x)]);
    };
    if (toning == Toning::Threshold) {
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                if (pixel(x, y) < 128)
                    set(x, y);
        return out;
    }
    // The error carried to this row and the next, in sixteenths, with a
    // pixel of room on either side.
    std::vector<int> here(static_cast<std::size_t>(image.width) + 2), next(here.size());
    for (int y = 0; y < image.height; ++y) {
        std::fill(next.begin(), next.end(), 0);
        for (int x = 0; x < image.width; ++x) {
            const int value = pixel(x, y) + here[static_cast<std::size_t>(x) + 1] / 16;
            const int printed = value < 128 ? 0 : 255;
            if (printed == 0)
                set(x, y);
            const int error = value - printed;
            here[static_cast<std::size_t>(x) + 2] += error * 7;
            next[static_cast<std::size_t>(x)] += error * 3;
            next[static_cast<std::size_t>(x) + 1] += error * 5;
            next[static_cast<std::size_t>(x) + 2] += error;
        }
        std::swap(here, next);
    }
    return out;
}

} // namespace korvex::picture
