#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/compose/receipt.h"
#include "core/picture/bits.h"

namespace korvex::compose {

// A label as the clinic application sends it: items placed in millimetres
// from the label's top left corner.
struct LabelText {
    std::string Text;
    double X = 0, Y = 0;
    double Size = 3; // the height of the letters, mm
};
struct LabelBarcode {
    std::string Payload; // CODE128, printable ASCII
    double X = 0, Y = 0;
    double Height = 10; // the bars, mm; the text under them comes on top
};
struct LabelQr {
    std::string Payload;
    double X = 0, Y = 0;
};

struct LabelImage {
    std::string Png; // the PNG file, decoded from the document's base64
    double X = 0, Y = 0;
    double Width = 0; // mm the picture is scaled down to; 0 keeps one pixel a dot
    PictureMode Mode = PictureMode::Threshold;
};

using LabelItem = std::variant<LabelText, LabelBarcode, LabelQr, LabelImage>;

struct Label {
    std::string JobID;
    std::string Printer = "label";
    int Copies = 1;
    std::vector<LabelItem> Items;
};

inline constexpr std::size_t MaxLabelItems = 100;
inline constexpr int MaxCopies = 1000;
inline constexpr std::size_t MaxLabelTextBytes = 256;

base::Expected<Label> ParseLabel(std::string_view json);

// The label stock and the head, from the roles file.
struct LabelFormat {
    double WidthMm = 50;
    double HeightMm = 30;
    int Dpmm = 8; // dots per millimetre: 8 for 203 dpi, 12 for 300 dpi
};

// Where an item lands in dots, with the size it takes; the writers print from
// these, so that what was checked against the label's edges is what prints.
struct Placed {
    int X = 0, Y = 0;
    int Width = 0, Height = 0;
    int Module = 0;        // barcode bar or QR cell width, dots
    int Bars = 0;          // barcode bar height, dots
    int FontHeight = 0;    // text letter height, dots
    picture::Bits Picture; // an image's dots
};

// Every item's place, or an error naming the first item that would fall off
// the label, with the edge it crosses, or a picture that cannot be printed.
base::Expected<std::vector<Placed>> Place(const Label& label, const LabelFormat& format);

// The label in ZPL (UTF-8 text with ^CI28; every field's data hex-escaped
// with ^FH so that no data can end a field or start a command).
base::Expected<std::string> WriteZpl(const Label& label, const LabelFormat& format);

// The label in TSPL (UTF-8 text with CODEPAGE UTF-8).
base::Expected<std::string> WriteTspl(const Label& label, const LabelFormat& format);

} // namespace korvex::compose
