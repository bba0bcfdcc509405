#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/compose/code_table.h"

namespace korvex::compose {

// A receipt as the clinic application sends it: a list of lines, each of one
// kind. Parsing checks every value, so that a writer never meets a value it
// cannot put on paper.
enum class Align { Left, Center, Right };
enum class Cut { Partial, Full };
enum class Ecc { L, M, Q, H };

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
// How a picture's grey becomes dots.
enum class PictureMode {
    Threshold, // logos, stamps, signatures: clean edges
    Dither,    // photos: error diffusion keeps the grey levels
};
struct ImageLine {
    std::string Png; // the PNG file, decoded from the document's base64
    Align Alignment = Align::Center;
    PictureMode Mode = PictureMode::Threshold;
};
struct LogoLine {
    int Number = 1; // the picture stored in the printer under this number, 1 to 255
};

using ReceiptLine = std::variant<TextLine, RuleLine, ColumnsLine, QrLine, BarcodeLine, FeedLine, CutLine, DrawerLine,
                                 ImageLine, LogoLine>;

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
// A picture's PNG file, and the dots it may take on paper once scaled to the
// paper's width: a picture taller than that is refused, not cut. All the
// pictures of one receipt together may take MaxReceiptPictureDots rows
// (about 75 cm of paper; 430 KB of printer data at 576 dots a row).
inline constexpr std::size_t MaxPictureFileBytes = 768 * 1024;
inline constexpr int MaxPictureDots = 2000;
inline constexpr int MaxReceiptPictureDots = 6000;

// The document from its JSON text; the error names the first value that is
// wrong and where it sits, or every unknown key of the object it found them in.
base::Expected<Receipt> ParseReceipt(std::string_view json);

// How QR codes and barcodes reach the paper: through the printer's own
// commands, or as pictures the bridge draws, for printers without them.
enum class CodesAs { Native, Image };

// The command that prints pictures on this printer.
enum class ImageCommand {
    Raster,   // GS v 0, in bands: the widest support
    Graphics, // GS ( L: stored in the printer's graphics buffer, then printed
    Column,   // ESC * in 24-dot double density: older and impact printers
};

// The printer the bytes are for.
struct ReceiptFormat {
    int PaperWidthDots = 576;
    CodeTable Table = CodeTable::PC437;
    int TableNumber = 0; // ESC t n; ignored for UTF8
    CodesAs Codes = CodesAs::Native;
    ImageCommand Images = ImageCommand::Raster;
};

// Characters per line in the printer's standard font (Font A, 12 dots wide):
// 48 on 80 mm paper (576 dots), 32 on 58 mm (384 dots).
int CharactersPerLine(int paperWidthDots);

struct Composed {
    std::string Bytes;
    std::size_t Replaced = 0; // characters the code table could not hold, printed as '?'
};

// The receipt in ESC/POS. Fails when a barcode or a code drawn as a picture
// is too wide for the paper, or a picture cannot be printed (a damaged or
// too large file, too tall once scaled to the paper); the error names the
// line. A picture refused because too many are being decoded at once carries
// std::errc::resource_unavailable_try_again.
base::Expected<Composed> WriteEscPos(const Receipt& receipt, const ReceiptFormat& format);

} // namespace korvex::compose
