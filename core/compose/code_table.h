#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::compose {

// The character tables a receipt printer is told to use with ESC t. The
// single-byte tables hold ASCII in their lower half; UTF8 passes the text
// through for printers that take it.
enum class CodeTable { PC437, PC850, PC858, WPC1252, UTF8 };

// The table for its name in the roles file ("pc437", "pc850", "pc858",
// "wpc1252", "utf8"), nothing for any other name.
std::optional<CodeTable> ParseCodeTable(std::string_view name);
std::string_view CodeTableName(CodeTable table);

// The ESC t number that most printers give the table; the roles file can say
// otherwise, since numbers differ between makers. UTF8 has none (-1).
int DefaultTableNumber(CodeTable table);

// Appends text (UTF-8) in the table's bytes. A character the table cannot
// hold, and every byte that begins no valid UTF-8 sequence, becomes one '?';
// the count of those goes into replaced. The caller keeps control characters
// out: this only converts. Returns the number of characters written, which is
// the width the text takes on the paper.
std::size_t Encode(std::string_view utf8, CodeTable table, std::string& out, std::size_t& replaced);

// The table's bytes back in UTF-8, for reading what was sent; a byte the
// table leaves undefined becomes U+FFFD.
std::string Decode(std::string_view bytes, CodeTable table);

} // namespace korvex::compose
