#include "core/picture/png.h"

#include <cstring>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace korvex::picture {

namespace {

void appendTo(void* context, void* data, int size)
{
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool sized(int width, int height, std::size_t stride, std::size_t have)
{
    return width > 0 && height > 0 && have == stride * static_cast<std::size_t>(height);
}

} // namespace

base::Expected<std::string> EncodePng(GreyView image)
{
    if (!sized(image.width, image.height, static_cast<std::size_t>(image.width), image.pixels.size()))
        return base::Fail("a picture's pixels do not match its size");
    std::string png;
    if (!stbi_write_png_to_func(appendTo, &png, image.width, image.height, 1, image.pixels.data(), image.width))
        return base::Fail("the picture could not be written as PNG");
    return png;
}

base::Expected<std::string> EncodePng(BitsView image)
{
    // stb writes 8-bit channels only: the dots become grey levels 0 and 255,
    // which its filters and deflate turn into a file about the size of a
    // 1-bit one for pictures of text and codes.
    if (!sized(image.width, image.height, static_cast<std::size_t>(image.Stride()), image.bits.size()))
        return base::Fail("a picture's dots do not match its size");
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.bits.data() + static_cast<std::size_t>(y) * image.Stride();
        std::uint8_t* out = grey.data() + static_cast<std::size_t>(y) * image.width;
        for (int x = 0; x < image.width; ++x)
            out[x] = (row[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
    }
    return EncodePng(GreyView{grey, image.width, image.height});
}

} // namespace korvex::picture
