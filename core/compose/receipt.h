#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/compose/code_table.h"
#include "core/compose/qr.h"

namespace korvex::compose {

// A receipt as the clinic application sends it: a list of lines, each of one
// kind. Parsing checks every value, so that a writer never meets a value it
// cannot put on paper.
enum class Align { Left, Center, Right };
enum class Cut { Partial, Full };

struct TextLine {
    std::string Text;
    Align Alignment = Align::Left;
    bool Bold = false;
    int Width = 1;  // character width multiple, 1 or 2
    int Height = 1; // character height multiple, 1 or 2
};
struct RuleLine { };
struct ColumnsLine {
    std::string Left;
    std::string Right;
};
struct QrLine {
    std::string Payload;
    int Size = 6; // module size in dots, 1 to 16
    Ecc Level = Ecc::M;
    Align Alignment = Align::Center;
};
struct BarcodeLine {
    std::string Payload; // CODE128, printable ASCII
    Align Alignment = Align::Center;
};
struct FeedLine {
    int Lines = 1;
};
struct CutLine {
    Cut Kind = Cut::Partial;
};
struct DrawerLine {
    int Pin = 2; // the drawer kick connector's pin: 2 or 5
};

using ReceiptLine = std::variant<TextLine, RuleLine, ColumnsLine, QrLine, BarcodeLine, FeedLine, CutLine, DrawerLine>;

struct Receipt {
    std::string JobID; // empty when the document names none
    std::string Printer = "receipt";
    std::vector<ReceiptLine> Lines;
};

// What one receipt may hold: it goes through a 32-bit process whole.
inline constexpr std::size_t MaxReceiptLines = 1000;
inline constexpr std::size_t MaxLineTextBytes = 1024;
// The most a QR code holds in byte mode at the lowest correction level.
inline constexpr std::size_t MaxQrBytes = 2953;
inline constexpr std::size_t MaxBarcodeChars = 80;

// The document from its JSON text; the error names the first value that is
// wrong and where it sits, or every unknown key of the object it found them in.
base::Expected<Receipt> ParseReceipt(std::string_view json);

// The printer the bytes are for.
struct ReceiptFormat {
    int PaperWidthDots = 576;
    CodeTable Table = CodeTable::PC437;
    int TableNumber = 0; // ESC t n; ignored for UTF8
};

// Characters per line in the printer's standard font (Font A, 12 dots wide):
// 48 on 80 mm paper (576 dots), 32 on 58 mm (384 dots).
int CharactersPerLine(int paperWidthDots);

struct Composed {
    std::string Bytes;
    std::size_t Replaced = 0; // characters the code table could not hold, printed as '?'
};

// The receipt in ESC/POS. Fails only when a barcode or a QR code is too wide
// for the paper.
base::Expected<Composed> WriteEscPos(const Receipt& receipt, const ReceiptFormat& format);

} // namespace korvex::compose
