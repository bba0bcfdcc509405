#include "core/picture/png.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

namespace korvex::picture::detail {
void* Take(std::size_t size);
void* Retake(void* block, std::size_t size);
void Give(void* block);
} // namespace korvex::picture::detail

// The decoder: PNG only, from memory only, its memory taken through our
// counter.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MALLOC(size) korvex::picture::detail::Take(size)
#define STBI_REALLOC(block, size) korvex::picture::detail::Retake(block, size)
#define STBI_FREE(block) korvex::picture::detail::Give(block)
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace korvex::picture {

namespace detail {

namespace {

// What the decodings in flight hold together.
std::atomic<std::size_t> decodingHeld{0};

// What the decoding on this thread may still take, and whether it ran out
// because other pictures held the total.
struct Allowance {
    std::size_t Left = 0;
    std::size_t Held = 0;
    bool Busy = false;
};
thread_local Allowance* allowance = nullptr;

// Each block carries its size before it, so that a reallocation and a
// release give back what was counted.
constexpr std::size_t headerBytes = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                                    : sizeof(std::size_t);

bool count(std::size_t more)
{
    if (!allowance || more > allowance->Left)
        return false;
    std::size_t held = decodingHeld.load(std::memory_order_relaxed);
    do {
        if (more > MaxDecodingBytes - held) {
            allowance->Busy = true;
            return false;
        }
    } while (!decodingHeld.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
    allowance->Left -= more;
    allowance->Held += more;
    return true;
}

void uncount(std::size_t less)
{
    decodingHeld.fetch_sub(less, std::memory_order_relaxed);
    if (allowance) {
        allowance->Left += less;
        allowance->Held -= less;
    }
}

std::size_t& sizeOf(void* block) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - headerBytes); }

} // namespace

void* Take(std::size_t size)
{
    if (size > SIZE_MAX - headerBytes || !count(size))
        return nullptr;
    char* raw = static_cast<char*>(std::malloc(size + headerBytes));
    if (!raw) {
        uncount(size);
        return nullptr;
    }
    *reinterpret_cast<std::size_t*>(raw) = size;
    return raw + headerBytes;
}

void* Retake(void* block, std::size_t size)
{
    if (!block)
        return Take(size);
    const std::size_t old = sizeOf(block);
    if (size > SIZE_MAX - headerBytes || (size > old && !count(size - old)))
        return nullptr;
    char* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - headerBytes, size + headerBytes));
    if (!raw) {
        if (size > old)
            uncount(size - old);
        return nullptr;
    }
    if (size < old)
        uncount(old - size);
    *reinterpret_cast<std::size_t*>(raw) = size;
    return raw + headerBytes;
}

void Give(void* block)
{
    if (!block)
        return;
    uncount(sizeOf(block));
    std::free(static_cast<char*>(block) - headerBytes);
}

} // namespace detail

namespace {

void appendTo(void* context, void* data, int size)
{
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool sized(int width, int height, std::size_t stride, std::size_t have)
{
    return width > 0 && height > 0 && have == stride * static_cast<std::size_t>(height);
}

struct FreeDecoded {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// The decoding's allowance set for this thread while it lives.
class Allowed {
public:
    explicit Allowed(std::size_t bytes) : allowance_{bytes, 0, false} { detail::allowance = &allowance_; }
    ~Allowed() { detail::allowance = nullptr; }
    Allowed(const Allowed&) = delete;
    Allowed& operator=(const Allowed&) = delete;
    bool Busy() const { return allowance_.Busy; }

private:
    detail::Allowance allowance_;
};

std::string size(std::int64_t width, std::int64_t height)
{
    return std::to_string(width) + " × " + std::to_string(height);
}

} // namespace

base::Expected<Grey> DecodePng(std::string_view file, const PngLimits& limits)
{
    if (file.size() > static_cast<std::size_t>(INT_MAX))
        return base::Fail("the picture is too large a file");
    const auto* data = reinterpret_cast<const stbi_uc*>(file.data());
    const int length = static_cast<int>(file.size());
    // The size from the header first, as the file states it: the decoder's
    // own look refuses sizes past a gigabyte without saying which.
    std::int64_t declaredWidth = 0, declaredHeight = 0;
    if (file.size() >= 24 && file.substr(0, 8) == "\x89PNG\r\n\x1a\n" && file.substr(12, 4) == "IHDR") {
        for (int i = 0; i < 4; ++i) {
            declaredWidth = declaredWidth << 8 | static_cast<unsigned char>(file[16 + i]);
            declaredHeight = declaredHeight << 8 | static_cast<unsigned char>(file[20 + i]);
        }
    }
    if (declaredWidth > limits.MaxWidth || declaredHeight > limits.MaxHeight)
        return base::Fail("the picture is " + size(declaredWidth, declaredHeight) + " pixels; at most " +
                          size(limits.MaxWidth, limits.MaxHeight) + " and " + std::to_string(limits.MaxPixels) +
                          " pixels in all");
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels))
        return base::Fail("not a PNG picture, or a damaged one");
    if (width > limits.MaxWidth || height > limits.MaxHeight ||
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > limits.MaxPixels)
        return base::Fail("the picture is " + size(width, height) + " pixels; at most " +
                          size(limits.MaxWidth, limits.MaxHeight) + " and " + std::to_string(limits.MaxPixels) +
                          " pixels in all");
    const std::size_t depth = stbi_is_16_bit_from_memory(data, length) ? 2 : 1;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The compressed data, the inflated rows (a filter byte each), the
    // picture at its own depth and its conversion; interlaced pictures add
    // one pass at most, within the same.
    const std::size_t budget = file.size() + 3 * (pixels * 4 * depth + static_cast<std::size_t>(height)) + 64 * 1024;

    int got = 0;
    std::unique_ptr<stbi_uc, FreeDecoded> decoded;
    bool busy = false;
    {
        Allowed allowed(budget);
        decoded.reset(stbi_load_from_memory(data, length, &width, &height, &got, 2));
        busy = allowed.Busy();
    }
    if (!decoded) {
        if (busy)
            return base::Fail(base::Error("other pictures are being decoded; try again in a moment",
                                          std::make_error_code(std::errc::resource_unavailable_try_again)));
        const std::string_view reason = stbi_failure_reason() ? stbi_failure_reason() : "";
        if (reason == "outofmem")
            return base::Fail("the PNG picture holds more data than its size needs");
        return base::Fail("the PNG picture is damaged (" + std::string(reason) + ")");
    }
    // Grey and alpha, laid on white paper.
    Grey out;
    out.width = width;
    out.height = height;
    out.pixels.resize(pixels);
    const stbi_uc* in = decoded.get();
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned grey = in[2 * i];
        const unsigned alpha = in[2 * i + 1];
        out.pixels[i] = static_cast<std::uint8_t>((grey * alpha + 255 * (255 - alpha) + 127) / 255);
    }
    return out;
}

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
