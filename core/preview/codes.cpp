#include "core/preview/codes.h"

#include <memory>

#include <zint.h>

namespace korvex::preview::detail {

namespace {

struct SymbolDeleter {
    void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};

} // namespace

base::Expected<Modules> Code128B(std::string_view payload)
{
    std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
    if (!symbol)
        return base::Fail("no memory for a barcode");
    symbol->symbology = BARCODE_CODE128B;
    symbol->input_mode = DATA_MODE;
    symbol->show_hrt = 0;
    // zint's raster output at half its scale draws a module a pixel.
    symbol->scale = 0.5f;
    symbol->height = 1;
    symbol->output_options = BARCODE_NO_QUIET_ZONES;
    const int encoded = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(payload.data()),
                                        static_cast<int>(payload.size()));
    if (encoded >= ZINT_ERROR || ZBarcode_Buffer(symbol.get(), 0) >= ZINT_ERROR)
        return base::Fail(std::string("the barcode cannot be drawn: ") + symbol->errtxt);
    Modules out;
    out.Width = symbol->bitmap_width;
    out.Dark.resize(static_cast<std::size_t>(out.Width));
    for (int x = 0; x < out.Width; ++x)
        out.Dark[static_cast<std::size_t>(x)] = symbol->bitmap[static_cast<std::size_t>(x) * 3] < 128;
    return out;
}

} // namespace korvex::preview::detail
