#include "core/preview/sheet.h"

#include <algorithm>

namespace korvex::preview::detail {

Sheet::Sheet(int width, int height)
    : width_(std::max(1, width)),
      stride_((width_ + 7) / 8),
      maxRows_(static_cast<int>(std::max<std::size_t>(1, MaxDots / static_cast<std::size_t>(width_))))
{
    Grow(height);
}

void Sheet::Grow(int rows)
{
    if (rows > maxRows_) {
        torn_ = true;
        rows = maxRows_;
    }
    if (rows <= height_)
        return;
    height_ = rows;
    bits_.resize(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_));
}

void Sheet::Fill(int x, int y, int w, int h)
{
    if (y + h > height_)
        torn_ = torn_ || y + h > maxRows_;
    const int x0 = std::max(0, x), x1 = std::min(width_, x + w);
    const int y0 = std::max(0, y), y1 = std::min(height_, y + h);
    for (int row = y0; row < y1; ++row) {
        std::uint8_t* bits = bits_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride_);
        for (int col = x0; col < x1; ++col)
            bits[col / 8] |= static_cast<std::uint8_t>(0x80 >> (col % 8));
    }
}

void Sheet::Glyph(const std::uint16_t* rows, int cellWidth, int cellHeight, int x, int y, int scaleX, int scaleY)
{
    for (int r = 0; r < cellHeight; ++r)
        for (int c = 0; c < cellWidth; ++c)
            if (rows[r] & (0x8000 >> c))
                Fill(x + c * scaleX, y + r * scaleY, scaleX, scaleY);
}

void Sheet::Blit(picture::BitsView picture, int x, int y)
{
    for (int r = 0; r < picture.height; ++r) {
        const std::uint8_t* row = picture.bits.data() + static_cast<std::size_t>(r) * picture.Stride();
        for (int c = 0; c < picture.width; ++c)
            if (row[c / 8] & (0x80 >> (c % 8)))
                Set(x + c, y + r);
    }
}

Picture Sheet::Take() &&
{
    if (height_ == 0)
        Grow(1); // a PNG has at least one row
    return Picture{std::move(bits_), width_, height_, torn_};
}

} // namespace korvex::preview::detail
