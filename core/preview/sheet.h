#pragma once

// The paper a preview is drawn on: one bit a dot, in picture::BitsView's
// layout, rows added as the paper advances, never more than MaxDots.

#include <cstdint>
#include <vector>

#include "core/preview/preview.h"

namespace korvex::preview::detail {

class Sheet {
public:
    // A sheet of width dots and height rows, or fewer rows where MaxDots
    // ends it.
    Sheet(int width, int height = 0);

    int Width() const { return width_; }
    int Height() const { return height_; }
    // The rows a sheet this wide may have.
    int MaxRows() const { return maxRows_; }
    bool Torn() const { return torn_; }

    // Makes the sheet rows long, or as long as it may be (Torn then).
    void Grow(int rows);
    // Blackens a rectangle; dots off the sheet are dropped (and make it
    // Torn when below its last row).
    void Fill(int x, int y, int w, int h);
    void Set(int x, int y) { Fill(x, y, 1, 1); }
    // A glyph's rows (leftmost dot in the high bit of 16), each dot drawn
    // scaleX by scaleY.
    void Glyph(const std::uint16_t* rows, int cellWidth, int cellHeight, int x, int y, int scaleX, int scaleY);

    // A picture's black dots laid on the sheet, its top left at x, y.
    void Blit(picture::BitsView picture, int x, int y);

    Picture Take() &&;

private:
    int width_;
    int stride_;
    int maxRows_;
    int height_ = 0;
    bool torn_ = false;
    std::vector<std::uint8_t> bits_;
};

} // namespace korvex::preview::detail
