// Test support: a document on standard input composed into a printer
// language on standard output, for the tests that look at the bytes with
// outside tools (a ZPL renderer and a barcode scanner).
//   compose_tool receipt PAPER_WIDTH_DOTS TABLE [TABLE_NUMBER]
//   compose_tool label zpl|tspl WIDTH_MM HEIGHT_MM DPMM
// A document the bridge refuses: its error on standard error, exit 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "core/compose/label.h"
#include "core/compose/receipt.h"

namespace {

int usage()
{
    std::cerr << "usage: compose_tool receipt DOTS TABLE [NUMBER] | label zpl|tspl WIDTH_MM HEIGHT_MM DPMM\n";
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
    return usage();
}
