#include "core/preview/codes.h"

#include <memory>

#ifndef KORVEX_PREVIEW_NO_ZINT
#include <zint.h>
#endif

namespace korvex::preview::detail {

#ifndef KORVEX_PREVIEW_NO_ZINT

namespace {

struct SymbolDeleter {
    void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};

// zint's bitmap at half its default scale has one pixel a module.
base::Expected<Modules> draw(int kind, int option1, std::string_view payload)
{
    std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
    if (!symbol)
        return base::Fail("no memory for a code");
    symbol->symbology = kind;
    symbol->option_1 = option1;
    symbol->input_mode = DATA_MODE;
    symbol->show_hrt = 0;
    symbol->scale = 0.5f;
    symbol->height = 1;
    const int encoded = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(payload.data()),
                                        static_cast<int>(payload.size()));
    if (encoded >= ZINT_ERROR || ZBarcode_Buffer(symbol.get(), 0) >= ZINT_ERROR)
        return base::Fail(std::string("the code cannot be drawn: ") + symbol->errtxt);
    Modules out;
    out.Width = symbol->bitmap_width;
    out.Height = kind == BARCODE_QRCODE ? symbol->bitmap_height : 1;
    out.Dark.resize(static_cast<std::size_t>(out.Width) * out.Height);
    for (int y = 0; y < out.Height; ++y)
        for (int x = 0; x < out.Width; ++x)
            out.Dark[static_cast<std::size_t>(y) * out.Width + x] =
                symbol->bitmap[(static_cast<std::size_t>(y) * out.Width + x) * 3] < 128;
    return out;
}

} // namespace

base::Expected<Modules> Qr(std::string_view payload, int level) { return draw(BARCODE_QRCODE, level + 1, payload); }

base::Expected<Modules> Code128B(std::string_view payload) { return draw(BARCODE_CODE128B, 0, payload); }

#else

base::Expected<Modules> Qr(std::string_view, int) { return base::Fail("codes are not drawn in this build"); }
base::Expected<Modules> Code128B(std::string_view) { return base::Fail("codes are not drawn in this build"); }

#endif

} // namespace korvex::preview::detail
