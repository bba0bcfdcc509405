// Test support: a document on standard input drawn as the bridge previews
// it, the PNG on standard output, for the tests that scan the codes of a
// preview, compare the builds' pictures and time the drawing.
//   preview_tool receipt PAPER_WIDTH_DOTS TABLE
//   preview_tool label WIDTH_MM HEIGHT_MM DPMM
// A document the bridge refuses: its error on standard error, exit 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "core/compose/label.h"
#include "core/compose/receipt.h"
#include "core/picture/png.h"
#include "core/preview/preview.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

int usage()
{
    std::cerr << "usage: preview_tool receipt DOTS TABLE | label WIDTH_MM HEIGHT_MM DPMM\n";
    return 2;
}

int fail(const korvex::base::Error& error)
{
    std::cerr << error.Message() << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace korvex;
#ifdef _WIN32
    // The picture's bytes as they are, not text with its line ends turned.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    const std::string what = argc > 1 ? argv[1] : "";
    preview::Picture picture;
    if (what == "receipt" && argc == 4) {
        const auto table = compose::ParseCodeTable(argv[3]);
        if (!table)
            return usage();
        auto receipt = compose::ParseReceipt(input);
        if (!receipt)
            return fail(receipt.error());
        const int width = std::atoi(argv[2]);
        auto composed = compose::WriteEscPos(*receipt, {width, *table, compose::DefaultTableNumber(*table)});
        if (!composed)
            return fail(composed.error());
        picture = preview::DrawEscPos(composed->Bytes, {width, *table});
    } else if (what == "label" && argc == 5) {
        auto label = compose::ParseLabel(input);
        if (!label)
            return fail(label.error());
        auto drawn = preview::DrawLabel(*label, {std::atof(argv[2]), std::atof(argv[3]), std::atoi(argv[4])});
        if (!drawn)
            return fail(drawn.error());
        picture = std::move(*drawn);
    } else {
        return usage();
    }
    auto png = picture::EncodePng(picture.View());
    if (!png)
        return fail(png.error());
    std::cout.write(png->data(), static_cast<std::streamsize>(png->size()));
    return std::cout ? 0 : 1;
}
