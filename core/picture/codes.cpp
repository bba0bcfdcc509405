#include "core/picture/codes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <zint.h>

namespace korvex::picture {

namespace {

struct SymbolDeleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using Symbol = std::unique_ptr<zint_symbol, SymbolDeleter>;

// The symbol at one pixel a module: zint's raster output at scale 0.5 draws
// a module as one pixel, and with OUT_BUFFER_INTERMEDIATE each pixel is one
// byte, '1' for a dark module, instead of the RGB it would otherwise give.
base::Expected<Symbol> encode(int symbology, int option, std::string_view payload, const char* what)
{
    if (payload.empty())
        return base::Fail(std::string(what) + ": nothing to encode");
    Symbol symbol(ZBarcode_Create());
    if (!symbol)
        return base::Fail(std::string(what) + ": out of memory");
    symbol->symbology = symbology;
    symbol->option_1 = option;
    symbol->input_mode = DATA_MODE;
    symbol->scale = 0.5f;
    symbol->height = 1;
    symbol->show_hrt = 0;
    symbol->output_options = OUT_BUFFER_INTERMEDIATE | BARCODE_NO_QUIET_ZONES;
    const int status = ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char*>(payload.data()),
                                                  static_cast<int>(payload.size()), 0);
    if (status >= ZINT_ERROR)
        return base::Fail(std::string(what) + ": " + symbol->errtxt);
    if (!symbol->bitmap || symbol->bitmap_width <= 0 || symbol->bitmap_height <= 0)
        return base::Fail(std::string(what) + ": the symbol came out empty");
    return symbol;
}

bool dark(const zint_symbol& s, int x, int y) { return s.bitmap[y * s.bitmap_width + x] == '1'; }

// Rows of modules drawn moduleWidth dots wide and rowHeight dots tall each.
base::Expected<Bits> draw(const zint_symbol& s, int rows, int moduleWidth, int rowHeight, const char* what)
{
    if (moduleWidth < 1 || rowHeight < 1)
        return base::Fail(std::string(what) + ": a module must be at least one dot");
    if (s.bitmap_width > MaxCodeDots / moduleWidth || rows > MaxCodeDots / rowHeight)
        return base::Fail(std::string(what) + ": larger than " + std::to_string(MaxCodeDots) + " dots");
    Bits out;
    out.width = s.bitmap_width * moduleWidth;
    out.height = rows * rowHeight;
    const std::size_t stride = static_cast<std::size_t>(out.Stride());
    out.bits.assign(stride * static_cast<std::size_t>(out.height), 0);
    for (int row = 0; row < rows; ++row) {
        std::uint8_t* first = out.bits.data() + static_cast<std::size_t>(row) * rowHeight * stride;
        for (int m = 0; m < s.bitmap_width; ++m) {
            if (!dark(s, m, row))
                continue;
            for (int x = m * moduleWidth; x < (m + 1) * moduleWidth; ++x)
                first[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        for (int y = 1; y < rowHeight; ++y)
            std::copy_n(first, stride, first + y * stride);
    }
    return out;
}

} // namespace

base::Expected<Bits> DrawQr(std::string_view payload, QrLevel level, int moduleDots)
{
    // zint numbers the levels from 1.
    auto symbol = encode(BARCODE_QRCODE, static_cast<int>(level) + 1, payload, "QR code");
    if (!symbol)
        return base::Fail(symbol.error());
    return draw(**symbol, (*symbol)->bitmap_height, moduleDots, moduleDots, "QR code");
}

base::Expected<Bits> DrawCode128(std::string_view payload, int moduleDots, int heightDots)
{
    auto symbol = encode(BARCODE_CODE128, 0, payload, "CODE128 barcode");
    if (!symbol)
        return base::Fail(symbol.error());
    return draw(**symbol, 1, moduleDots, heightDots, "CODE128 barcode");
}

} // namespace korvex::picture
