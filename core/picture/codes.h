#pragma once

// QR codes and CODE128 barcodes drawn as 1-bit pictures, for printers whose
// firmware cannot draw them. The symbols come from zint; only the dots are
// ours.

#include <string_view>

#include "base/error.h"
#include "core/picture/bits.h"

namespace korvex::picture {

enum class QrLevel { L, M, Q, H };

// The most dots a drawn code may take on either side.
inline constexpr int MaxCodeDots = 4096;

// A QR code (model 2) of the payload's bytes, taken as they are, as receipt
// printers store them; each cell moduleDots square, without the quiet zone
// around it. Fails when the payload does not fit a QR code at that level or
// the picture would exceed MaxCodeDots.
base::Expected<Bits> DrawQr(std::string_view payload, QrLevel level, int moduleDots);

// A CODE128 barcode of the payload: the bars only, each module moduleDots
// wide and every bar heightDots tall, without the quiet zones or the text
// under the bars.
base::Expected<Bits> DrawCode128(std::string_view payload, int moduleDots, int heightDots);

} // namespace korvex::picture
