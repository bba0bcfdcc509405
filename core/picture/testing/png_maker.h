#pragma once

// Test support: PNG files made to order, of every kind the format allows
// and of kinds it does not, so that a test shows the decoder each one.
// Written by hand (stored deflate blocks) so that no PNG library decides
// what the file holds.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvex::picture::testing {

enum class PngColour : std::uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };

struct PngShape {
    PngShape(int width, int height, int depth, PngColour colour, bool interlaced,
             std::function<std::vector<int>(int x, int y)> samples, std::vector<std::uint8_t> palette = {},
             std::vector<std::uint8_t> paletteAlpha = {})
        : Width(width),
          Height(height),
          Depth(depth),
          Colour(colour),
          Interlaced(interlaced),
          Samples(std::move(samples)),
          Palette(std::move(palette)),
          PaletteAlpha(std::move(paletteAlpha))
    { }

    int Width = 1;
    int Height = 1;
    int Depth = 8; // bits a sample: 1, 2, 4, 8 or 16
    PngColour Colour = PngColour::Grey;
    bool Interlaced = false; // Adam7
    // The samples of the pixel at x, y, as many as the colour type has
    // (one palette index for Palette), each within the depth.
    std::function<std::vector<int>(int x, int y)> Samples;
    // For Palette: red, green, blue of each entry, and their alphas (tRNS)
    // when not empty.
    std::vector<std::uint8_t> Palette;
    std::vector<std::uint8_t> PaletteAlpha;
};

std::string MakePng(const PngShape& shape);

// A PNG whose header says width × height but whose image data is a deflate
// stream that inflates to about `inflated` bytes of zeros from a small file.
std::string MakeInflatingPng(int width, int height, std::size_t inflated);

// The signature and header chunk of a PNG of that size, for a file whose
// header lies about what follows.
std::string MakeHeader(int width, int height, int depth, PngColour colour);

// The chunks of a PNG file, for a test that cuts or changes one.
std::string Chunk(const std::string& type, const std::string& data);

} // namespace korvex::picture::testing
