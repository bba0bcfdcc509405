// Test support: a document on standard input composed into a printer
// language on standard output, for the tests that look at the bytes with
// outside tools (a ZPL renderer and a barcode scanner); or a printer's bytes
// on standard input read back into their transcript, one entry a line, for
// the tests that capture what the bridge printed.
//   compose_tool receipt PAPER_WIDTH_DOTS TABLE [TABLE_NUMBER]
//   compose_tool label zpl|tspl WIDTH_MM HEIGHT_MM DPMM
//   compose_tool read escpos TABLE | read tspl
//   compose_tool qr-png MODULE_DOTS < payload   a QR code drawn as a PNG
//                                               file, for a document's image
// A document the bridge refuses: its error on standard error, exit 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/compose/label.h"
#include "core/compose/receipt.h"
#include "core/compose/testing/escpos_reader.h"
#include "core/compose/testing/tspl_reader.h"
#include "core/picture/codes.h"
#include "core/picture/png.h"

namespace {

int usage()
{
    std::cerr << "usage: compose_tool receipt DOTS TABLE [NUMBER] | label zpl|tspl WIDTH_MM HEIGHT_MM DPMM"
                 " | read escpos TABLE | read tspl | qr-png MODULE_DOTS\n";
    return 2;
}

int emit(const korvex::base::Expected<std::string>& bytes)
{
    if (!bytes) {
        std::cerr << bytes.error().Message() << "\n";
        return 1;
    }
    std::cout << *bytes;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace korvex::compose;
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "receipt" && (argc == 4 || argc == 5)) {
        const auto table = ParseCodeTable(argv[3]);
        if (!table)
            return usage();
        const ReceiptFormat format{std::atoi(argv[2]), *table,
                                   argc == 5 ? std::atoi(argv[4]) : DefaultTableNumber(*table)};
        auto receipt = ParseReceipt(input);
        if (!receipt)
            return emit(korvex::base::Fail(receipt.error()));
        auto composed = WriteEscPos(*receipt, format);
        return emit(composed ? korvex::base::Expected<std::string>(composed->Bytes)
                             : korvex::base::Fail(composed.error()));
    }
    if (what == "label" && argc == 6) {
        const std::string language = argv[2];
        const LabelFormat format{std::atof(argv[3]), std::atof(argv[4]), std::atoi(argv[5])};
        auto label = ParseLabel(input);
        if (!label)
            return emit(korvex::base::Fail(label.error()));
        if (language == "zpl")
            return emit(WriteZpl(*label, format));
        if (language == "tspl")
            return emit(WriteTspl(*label, format));
    }
    if (what == "qr-png" && argc == 3) {
        auto drawn = korvex::picture::DrawQr(input, korvex::picture::QrLevel::M, std::atoi(argv[2]));
        if (!drawn)
            return emit(korvex::base::Fail(drawn.error()));
        return emit(korvex::picture::EncodePng(drawn->View()));
    }
    if (what == "read" && argc >= 3) {
        const std::string language = argv[2];
        std::vector<std::string> transcript;
        if (language == "escpos" && argc == 4) {
            const auto table = ParseCodeTable(argv[3]);
            if (!table)
                return usage();
            transcript = testing::ReadEscPos(input, *table);
        } else if (language == "tspl" && argc == 3) {
            transcript = testing::ReadTspl(input);
        } else {
            return usage();
        }
        for (const auto& entry : transcript)
            std::cout << entry << "\n";
        return 0;
    }
    return usage();
}
