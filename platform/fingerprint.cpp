#include "platform/fingerprint.h"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>

namespace korvex::platform {

namespace {

class FingerprintCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override { return "fingerprint"; }
    std::string message(int code) const override
    {
        switch (static_cast<FingerprintErrc>(code)) {
        case FingerprintErrc::NoReader: return "no fingerprint reader";
        case FingerprintErrc::Busy: return "the fingerprint reader is busy";
        case FingerprintErrc::TimedOut: return "no finger on the reader";
        case FingerprintErrc::Rejected: return "the reader rejected the sample";
        case FingerprintErrc::NeedsService: return "the fingerprint reader needs the service";
        case FingerprintErrc::Cancelled: return "the capture was cancelled";
        case FingerprintErrc::Failed: return "the fingerprint reader failed";
        }
        return "fingerprint error";
    }
};

tl::unexpected<base::Error> badRecord(std::string why)
{
    return base::Fail(base::Error("the reader's image record " + why, FingerprintErrc::Failed));
}

// Reading fixed-size fields of a record, in one byte order, never past its end.
class Fields {
public:
    Fields(std::span<const std::uint8_t> bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) { }

    bool Has(std::size_t offset, std::size_t n) const { return offset <= bytes_.size() && n <= bytes_.size() - offset; }
    std::uint32_t U8(std::size_t offset) const { return bytes_[offset]; }
    std::uint32_t U16(std::size_t offset) const { return number(offset, 2); }
    std::uint32_t U32(std::size_t offset) const { return number(offset, 4); }

private:
    std::uint32_t number(std::size_t offset, std::size_t n) const
    {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t byte = bytes_[offset + (big_ ? i : n - 1 - i)];
            value = (value << 8) | byte;
        }
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    bool big_;
};

// Where one layout keeps what the image needs.
struct Layout {
    bool BigEndian;
    std::size_t Header;      // the general header's size
    std::size_t ScaleUnits;  // offsets within the general header
    std::size_t Resolution;  // horizontal image resolution
    std::size_t PixelDepth;  // bits a pixel
    std::size_t Compression; // 0: uncompressed
    // Offsets within the view's header.
    std::size_t Width;
    std::size_t Height;
    std::size_t Quality;
};

// The standard's own record: ANSI INCITS 381 (with a 4-byte product id,
// 36 bytes) and ISO 19794-4 (32 bytes); the view header is 14 bytes.
constexpr std::array kBigEndian = {
    Layout{true, 36, 23, 28, 32, 33, 9, 11, 7},
    Layout{true, 32, 19, 24, 28, 29, 9, 11, 7},
};
// The SDK's WINBIO_BDB_ANSI_381_HEADER with its natural alignment (40
// bytes), packed (38) or without its last reserved field (36), and its
// WINBIO_BDB_ANSI_381_RECORD of 14 or 16 bytes.
constexpr std::array kLittleEndian = {
    Layout{false, 40, 33, 28, 34, 35, 4, 6, 11},
    Layout{false, 38, 33, 28, 34, 35, 4, 6, 11},
    Layout{false, 36, 33, 28, 34, 35, 4, 6, 11},
};
constexpr std::array<std::size_t, 2> kViewHeaders = {14, 16};

// The image of the one layout whose view block holds exactly its pixels,
// or nullopt when none does.
std::optional<base::Expected<FingerprintImage>> readWith(std::span<const std::uint8_t> record, const Layout& layout)
{
    Fields f(record, layout.BigEndian);
    if (!f.Has(layout.Header, 14))
        return std::nullopt;
    const std::size_t view = layout.Header;
    const std::uint64_t block = f.U32(view);
    const std::uint64_t width = f.U16(view + layout.Width), height = f.U16(view + layout.Height);
    const std::uint64_t pixels = width * height;
    std::size_t viewHeader = 0;
    for (std::size_t size : kViewHeaders)
        if (block == size + pixels && (layout.BigEndian ? size == 14 : true))
            viewHeader = size;
    if (viewHeader == 0 || block > record.size() - view)
        return std::nullopt;

    if (width == 0 || height == 0)
        return badRecord("has an empty image");
    if (static_cast<std::int64_t>(pixels) > kMaxFingerprintPixels)
        return badRecord("has an image larger than " + std::to_string(kMaxFingerprintPixels) + " pixels");
    if (auto depth = f.U8(layout.PixelDepth); depth != 8)
        return badRecord("has " + std::to_string(depth) + " bits a pixel, not 8");
    if (auto compression = f.U8(layout.Compression); compression != 0)
        return badRecord("is compressed (algorithm " + std::to_string(compression) + ")");

    FingerprintImage image;
    image.Width = static_cast<int>(width);
    image.Height = static_cast<int>(height);
    const auto* first = record.data() + view + viewHeader;
    image.Pixels.assign(first, first + pixels);
    const std::uint32_t resolution = f.U16(layout.Resolution);
    // Scale units: 1 pixels an inch, 2 pixels a centimetre.
    if (f.U8(layout.ScaleUnits) == 2)
        image.Dpi = static_cast<int>(std::lround(resolution * 2.54));
    else if (f.U8(layout.ScaleUnits) == 1)
        image.Dpi = static_cast<int>(resolution);
    image.Quality.emplace_back("imageQuality", std::to_string(f.U8(view + layout.Quality)));
    return image;
}

} // namespace

const std::error_category& FingerprintCategory()
{
    static const FingerprintCategoryImpl category;
    return category;
}

base::Expected<FingerprintImage> ReadFingerImageRecord(std::span<const std::uint8_t> record)
{
    constexpr std::uint8_t kMagic[] = {'F', 'I', 'R', 0};
    // The SDK's FormatIdentifier 0x46495200 as a little-endian number after
    // the 8-byte record length.
    constexpr std::uint8_t kSdkMagic[] = {0, 'R', 'I', 'F'};
    std::span<const Layout> layouts;
    if (record.size() >= 4 && std::memcmp(record.data(), kMagic, 4) == 0)
        layouts = kBigEndian;
    else if (record.size() >= 12 && std::memcmp(record.data() + 8, kSdkMagic, 4) == 0)
        layouts = kLittleEndian;
    else
        return badRecord("is not a finger image record (ANSI 381 / ISO 19794-4)");
    for (const Layout& layout : layouts)
        if (auto image = readWith(record, layout))
            return std::move(*image);
    return badRecord("does not hold its image: the view's size and its pixels disagree");
}

std::string_view WinBioRejectText(std::uint32_t detail)
{
    switch (detail) {
    case 1: return "the finger was too high on the reader: place it again, centred";
    case 2: return "the finger was too low on the reader: place it again, centred";
    case 3: return "the finger was too far left on the reader: place it again, centred";
    case 4: return "the finger was too far right on the reader: place it again, centred";
    case 5: return "the finger moved too fast: place it again and hold it still";
    case 6: return "the finger moved too slowly: place it again";
    case 7: return "the print was not clear: clean the glass and the finger, and place it again";
    case 8: return "the finger was at a slant: place it again, straight";
    case 9: return "the finger was lifted too soon: place it again and hold it until it is read";
    case 10: return "the reader could not join the scan: place the finger again";
    default: return "the reader could not read the finger: place it again";
    }
}

} // namespace korvex::platform
