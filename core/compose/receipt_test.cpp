/*
 * Takes receipts from a JSON document to printer bytes and checks both ends. ParseReceipt reads
 * the document, WriteEscPos composes the result for a paper width and code table, and the bytes
 * are compared as they stand or read back through ReadEscPos into readable entries. Refusals are
 * checked at both stages: what is wrong on any paper is refused by the parser, what depends on the
 * paper's width by the writer. Messages and spacing are compared whole, so a change of wording or
 * layout must be made here too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/compose/receipt.h"
#include "core/compose/testing/escpos_reader.h"

namespace korvex::compose {
namespace {

using Transcript = std::vector<std::string>;

// The document through the parser and the writer, read back.
Transcript transcribe(const std::string& json, ReceiptFormat format, std::size_t* replaced = nullptr)
{
    auto receipt = ParseReceipt(json);
    // A failure becomes a transcript of one entry, so the caller's comparison fails and shows the
    // message instead of reading a value that is not there.
    if (!receipt)
        return {"parse: " + receipt.error().Message()};
    auto composed = WriteEscPos(*receipt, format);
    if (!composed)
        return {"write: " + composed.error().Message()};
    if (replaced)
        *replaced = composed->Replaced;
    // Reading back with the table the writer encoded for lets the expected entries be written in
    // UTF-8.
    return testing::ReadEscPos(composed->Bytes, format.Table);
}

// Paper width in dots, code table, and the number sent to the printer to select that table. A
// normal character is 12 dots wide, so this paper has 576 / 12 = 48 cells a line, the length of
// its rule.
const ReceiptFormat wide{576, CodeTable::PC858, 19};
// 384 / 12 = 32 cells a line. A table number of 0 is still sent and reads back as [table 0].
const ReceiptFormat narrow{384, CodeTable::PC437, 0};

TEST(Receipt, DocumentsReadBackAsTheirTranscripts)
{
    struct Case {
        const char* name;
        ReceiptFormat format;
        std::string json;
        Transcript want;
    };
    // Spaces in the expected lines count: Consultation takes 12 cells and 25,000.00 takes 9, so 11
    // spaces fill the 32. A code without align is centred, while an explicit left puts no word in
    // its entry; a QR code without size and ecc gets 6 and M.
    const Case cases[] = {
        {"styles, rule and cut",
         wide,
         R"({"jobId": "r-1", "lines": [
              {"text": "Zahanati Clinic", "align": "center", "bold": true, "width": 2, "height": 2},
              {"text": "Dar es Salaam", "align": "center"},
              {"rule": true},
              {"text": "Thank you", "align": "right"},
              {"feed": 3}, {"cut": "partial"}]})",
         {"[table 19]", "[center bold 2x2] Zahanati Clinic", "[center] Dar es Salaam", std::string(48, '-'),
          "[right] Thank you", "[feed 3]", "[cut partial]"}},
        {"columns on both paper widths",
         narrow,
         R"({"lines": [{"columns": ["Consultation", "25,000.00"]}, {"columns": ["", "Total 25,000.00"]},
                       {"rule": true}, {"cut": "full"}]})",
         {"[table 0]", "Consultation           25,000.00", "                 Total 25,000.00", std::string(32, '-'),
          "[cut full]"}},
        {"codes and the drawer",
         wide,
         R"({"lines": [{"qr": "https://clinic.example/r/1?a=1&b={x}", "size": 8, "ecc": "Q"},
                       {"barcode": "INV-{2026}-0042"},
                       {"qr": "x", "align": "left"},
                       {"drawer": 2}, {"drawer": 5}]})",
         {"[table 19]", "[center qr size 8 ecc Q] https://clinic.example/r/1?a=1&b={x}",
          "[center barcode CODE128 module 2] INV-{2026}-0042", "[qr size 6 ecc M] x",
          "[drawer pin 2 on 100ms off 200ms]", "[drawer pin 5 on 100ms off 200ms]"}},
        {"UTF-8 pass-through sends no table",
         {576, CodeTable::UTF8, 0},
         R"({"lines": [{"text": "Ngozi Åsa Þór 漢字"}]})",
         {"Ngozi Åsa Þór 漢字"}},
    };
    for (const auto& c : cases) {
        auto got = transcribe(c.json, c.format);
        // The loop stops at the shorter list, so a missing or extra entry is reported by this
        // count, along with the entries that differ, and neither list is read past its end.
        EXPECT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < std::min(got.size(), c.want.size()); ++i)
            EXPECT_EQ(got[i], c.want[i]) << c.name << " entry " << i;
    }
}

TEST(Receipt, AccentedNamesInEachCodeTable)
{
    // The bytes each table gives a few letters, from the tables' published
    // charts, and what a character outside the table becomes.
    struct Case {
        CodeTable table;
        std::string text;
        // A hex escape takes in every hex digit that follows it, so a byte before a letter from a
        // to f needs its literal split, as between \xF3 and the d after it.
        std::string bytes;
        // Counts characters, not bytes: 漢 is three bytes of UTF-8 but gives one question mark and
        // adds one here.
        std::size_t replaced;
    };
    const Case cases[] = {
        {CodeTable::PC437, "José Müller Ñ", "Jos\x82 M\x81ller \xA5", 0},
        {CodeTable::PC437, "Zoë 5 € Ø", "Zo\x89 5 ? ?", 2},
        {CodeTable::PC850, "Øyvind Ângela ã", "\x9Dyvind \xB6ngela \xC6", 0},
        {CodeTable::PC850, "5 €", "5 ?", 1},
        {CodeTable::PC858, "5 € François", "5 \xD5 Fran\x87ois", 0},
        {CodeTable::PC858, "ı", "?", 1}, // PC850's dotless i is PC858's euro
        {CodeTable::WPC1252, "5 € Łódź Šárka",
         "5 \x80 ?\xF3"
         "d? \x8A\xE1rka",
         2},
        {CodeTable::WPC1252, "Ngũgĩ wa Thiong'o 漢", "Ng?g? wa Thiong'o ?", 3},
    };
    for (const auto& c : cases) {
        const ReceiptFormat format{576, c.table, DefaultTableNumber(c.table)};
        // The text is pasted in unescaped, so a case must not hold a quote or a backslash.
        auto receipt = ParseReceipt(R"({"lines": [{"text": ")" + c.text + R"("}]})");
        ASSERT_TRUE(receipt) << c.text;
        auto composed = WriteEscPos(*receipt, format);
        ASSERT_TRUE(composed);
        // ESC @ resets the printer and ESC t n selects the table, five bytes ahead of the text.
        // None of the cases uses UTF8, for which no ESC t is sent and this header would be wrong.
        const std::string header = {0x1B, '@', 0x1B, 't', static_cast<char>(format.TableNumber)};
        EXPECT_EQ(composed->Bytes, header + c.bytes + "\n") << c.text;
        EXPECT_EQ(composed->Replaced, c.replaced) << c.text;
        // A question mark cannot be turned back into the character it stands for, so the round
        // trip is checked for texts without replacements. The text is the last entry, after the
        // table's.
        if (c.replaced == 0) {
            EXPECT_EQ(testing::ReadEscPos(composed->Bytes, c.table).back(), c.text);
        }
    }
}

TEST(Receipt, LongColumnsWrapTheLeftAndNeverCutThePrice)
{
    const std::string name = "Consultation with the specialist paediatrician, follow-up";
    // Composes one columns line and returns its transcript. Both parts go into the JSON unescaped.
    const auto twoColumns = [&](const std::string& left, const std::string& right, const ReceiptFormat& f) {
        return transcribe(R"({"lines": [{"columns": [")" + left + R"(", ")" + right + R"("]}]})", f);
    };
    // The right part keeps its full width with at least one blank before it, so the left has 48 -
    // 10 - 1 = 37 cells. The first four words take 32 and a fifth would make 47, so the rest moves
    // down while the price stays on the first line.
    EXPECT_EQ(
        twoColumns(name, "125,000.00", wide),
        (Transcript{"[table 19]", "Consultation with the specialist      125,000.00", "paediatrician, follow-up"}));
    // Here the room is 32 - 10 - 1 = 21 cells, exactly what the first three words fill. Joining
    // the next two words would take 25 cells, and the last two 24, so the remaining words get a
    // line each.
    EXPECT_EQ(twoColumns(name, "125,000.00", narrow), (Transcript{"[table 0]", "Consultation with the 125,000.00",
                                                                  "specialist", "paediatrician,", "follow-up"}));
    // A word wider than the room is broken; a right part that leaves too
    // little room goes on its own right-aligned line.
    EXPECT_EQ(twoColumns("Echocardiographyexamination", "19.00", narrow),
              (Transcript{"[table 0]", "Echocardiographyexaminatio 19.00", "n"}));
    // The right part is 32 characters long and fills the line by itself, so no cell is left for
    // Fee.
    EXPECT_EQ(twoColumns("Fee", "Paid by insurance NHIF 0042-7781", narrow),
              (Transcript{"[table 0]", "Fee", "Paid by insurance NHIF 0042-7781"}));
    // Accented letters take one cell each, whatever their bytes; and a
    // printer narrower than any sensible paper still gets every character.
    EXPECT_EQ(twoColumns("Ñandú Göktürk Çelik Øyvind", "€ 5", {384, CodeTable::PC858, 19}),
              (Transcript{"[table 19]", "Ñandú Göktürk Çelik Øyvind   € 5"}));
    // 24 dots are two cells. The c and the blank before it use both, so it moves to its own line,
    // padded to the right edge.
    EXPECT_EQ(twoColumns("ab", "c", {24, CodeTable::UTF8, 0}), (Transcript{"ab", " c"}));
}

TEST(Receipt, DrawerPulseCarriesThePinAndBothTimes)
{
    // The byte after ESC p is 0 for pin 2 and 1 for pin 5. Times go out in units of 2 ms, so 50
    // and 100 are the 100 ms on and 200 ms off that the transcripts show.
    for (const auto& [pin, m] : {std::pair{2, '\0'}, std::pair{5, '\1'}}) {
        auto receipt = ParseReceipt(R"({"lines": [{"drawer": )" + std::to_string(pin) + "}]}");
        ASSERT_TRUE(receipt);
        auto composed = WriteEscPos(*receipt, {576, CodeTable::UTF8, 0});
        ASSERT_TRUE(composed);
        // The initializer list keeps the zero byte of pin 2, at which a string made from a plain
        // literal would end. UTF8 sends no table, so the pulse directly follows the reset.
        EXPECT_EQ(composed->Bytes, std::string({0x1B, '@', 0x1B, 'p', m, 50, 100})) << pin;
    }
}

TEST(Receipt, RefusesWhatItCannotPrintAndNamesIt)
{
    // Paths count lines and columns from zero, and unknown keys of one object are named together.
    // A drawer of 3 lies within 2 to 5 and so gets the message about pins, while 1e300 is stopped
    // by the range before that.
    const std::pair<std::string, std::string> cases[] = {
        {R"([1])", "the document must be a JSON object"},
        {R"({"lines": [{"text": "a"}], "colour": 1, "font": 2})", R"(document: unknown keys "colour", "font")"},
        {R"({"lines": []})", "lines: must be a list of at least one line"},
        {R"({"lines": [{"text": "a", "colour": "red"}]})", R"(lines[0]: unknown key "colour")"},
        {R"({"lines": [{"text": "a"}, {"text": "b", "qr": "c"}]})",
         R"(lines[1]: one line is one of text, rule, columns, qr, barcode, feed, cut, drawer, image, logo; it has "text" and "qr")"},
        {R"({"lines": [{"bold": true}]})",
         "lines[0]: must have one of text, rule, columns, qr, barcode, feed, cut, drawer, image, logo"},
        {R"({"lines": [{"text": "a", "width": 3}]})", "lines[0].width: must be a whole number from 1 to 2"},
        {R"({"lines": [{"text": "a", "height": 1.5}]})", "lines[0].height: must be a whole number from 1 to 2"},
        {R"({"lines": [{"text": "a", "bold": "yes"}]})", "lines[0].bold: must be true or false"},
        {R"({"lines": [{"text": "a", "align": "middle"}]})",
         R"(lines[0].align: must be one of "left", "center", "right")"},
        {R"({"lines": [{"text": 5}]})", "lines[0].text: must be a text"},
        {R"({"lines": [{"rule": false}]})", "lines[0].rule: must be true"},
        {R"({"lines": [{"columns": ["a"]}]})", "lines[0].columns: must be two texts, left and right"},
        {R"({"lines": [{"qr": "x", "size": 17}]})", "lines[0].size: must be a whole number from 1 to 16"},
        {R"({"lines": [{"qr": "x", "ecc": "X"}]})", R"(lines[0].ecc: must be one of "L", "M", "Q", "H")"},
        {R"({"lines": [{"qr": ""}]})", "lines[0].qr: must not be empty"},
        {R"({"lines": [{"barcode": "Müller"}]})",
         "lines[0].barcode: CODE128 holds ASCII letters, digits and signs only"},
        {R"({"lines": [{"feed": 0}]})", "lines[0].feed: must be a whole number from 1 to 255"},
        {R"({"lines": [{"feed": 256}]})", "lines[0].feed: must be a whole number from 1 to 255"},
        {R"({"lines": [{"cut": "half"}]})", R"(lines[0].cut: must be one of "partial", "full")"},
        {R"({"lines": [{"drawer": 3}]})", "lines[0].drawer: must be 2 or 5, the pin the drawer is wired to"},
        {R"({"lines": [{"drawer": 1e300}]})", "lines[0].drawer: must be a whole number from 2 to 5"},
        // Control characters would reach the printer as commands; DLE EOT
        // and DLE DC4 act even inside another command's data.
        {R"({"lines": [{"text": "a\u0010\u0004b"}]})", "lines[0].text: control characters cannot be printed"},
        {R"({"lines": [{"columns": ["a", "\u001b@"]}]})", "lines[0].columns.1: control characters cannot be printed"},
        {R"({"lines": [{"qr": "\u0010\u0014\u0001"}]})", "lines[0].qr: control characters cannot be printed"},
        {R"({"lines": [{"barcode": "A\u007f"}]})", "lines[0].barcode: control characters cannot be printed"},
        {R"({"lines": [{"text": "\u0085"}]})", "lines[0].text: control characters cannot be printed"},
        {R"({"jobId": 7, "lines": [{"text": "a"}]})", "jobId: must be a text"},
    };
    for (const auto& [json, want] : cases) {
        auto receipt = ParseReceipt(json);
        // Ends the test if the document is accepted, because the next line asks for an error that
        // would not exist.
        ASSERT_FALSE(receipt) << json;
        EXPECT_EQ(receipt.error().Message(), want) << json;
    }

    // A body full of tiny values is refused by their number, before it is
    // held in memory: 20,000 empty objects, a tenth of a megabyte of text.
    std::string many = R"({"lines": [)";
    // 20,000 objects are over the limit of 16,384 values. They also lack any of the keys a line
    // must have, so the message expected below shows that the count is checked before the lines
    // are.
    for (int i = 0; i < 20000; ++i)
        many += i ? ",{}" : "{}";
    many += "]}";
    auto receipt = ParseReceipt(many);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().Message(), "the document has more than 16384 values");
}

TEST(Receipt, BarcodeTooWideForThePaperIsRefused)
{
    // CODE128 takes 11 modules a character plus 35 for start, check and stop. At module 2 these 20
    // characters need (220 + 35) * 2 = 510 dots, which fit 576 but not 384; there 14 characters
    // need 378 and 15 would need 400.
    auto receipt = ParseReceipt(R"({"lines": [{"text": "a"}, {"barcode": "12345678901234567890"}]})");
    ASSERT_TRUE(receipt);
    // The parser does not know the paper, so it accepts the barcode, and the same receipt then
    // prints on one width and is refused on the other.
    EXPECT_TRUE(WriteEscPos(*receipt, wide));
    auto composed = WriteEscPos(*receipt, narrow);
    ASSERT_FALSE(composed);
    EXPECT_EQ(composed.error().Message(), "lines[1].barcode: 20 characters are too wide for the paper; at most 14 fit");
}

// A QR code holds so many bytes at its level, and its modules times its size
// must fit the paper; a printer would leave it out or print it cut.
TEST(Receipt, QrCodeThatCannotPrintIsRefusedByName)
{
    // The second argument holds further keys of the same line and must start with its own comma,
    // as it is put right after the payload's closing quote.
    const auto qr = [](std::size_t bytes, std::string_view more) {
        return R"({"lines": [{"text": "a"}, {"qr": ")" + std::string(bytes, 'x') + "\"" + std::string(more) + "}]}";
    };
    // Too many bytes for the level cannot print on any paper, so the parser refuses them. Without
    // ecc the level is M, which is why 2953 bytes fail here and pass below at level L.
    const std::pair<std::string, std::string> refused[] = {
        {qr(2953, ""), "lines[1].qr: 2953 bytes do not fit a QR code at level M, which holds 2331 at most"},
        {qr(2332, R"(, "ecc": "M")"),
         "lines[1].qr: 2332 bytes do not fit a QR code at level M, which holds 2331 at most"},
        {qr(1664, R"(, "ecc": "Q")"),
         "lines[1].qr: 1664 bytes do not fit a QR code at level Q, which holds 1663 at most"},
        {qr(2000, R"(, "ecc": "H")"),
         "lines[1].qr: 2000 bytes do not fit a QR code at level H, which holds 1273 at most"},
    };
    for (const auto& [json, want] : refused) {
        auto receipt = ParseReceipt(json);
        ASSERT_FALSE(receipt) << want;
        EXPECT_EQ(receipt.error().Message(), want);
    }

    struct Case {
        std::string json;
        // Refers to one of the constants at the top, which outlive the cases.
        const ReceiptFormat& format;
        std::string want; // empty: it prints
    };
    // A code is its modules times its size wide: 41 * 14 = 574 fits 576 dots, 41 * 16 = 656 does
    // not. The size offered is the paper divided by the modules, rounded down: 384 / 41 gives 9
    // and 576 / 177 gives 3.
    const Case cases[] = {
        // 100 bytes at level M take version 6, 41 modules.
        {qr(100, R"(, "size": 16)"), wide,
         "lines[1].qr: the QR code would be 656 dots wide (41 modules at size 16) on paper 576 dots wide; at most "
         "size 14 fits"},
        {qr(100, R"(, "size": 14)"), wide, ""},
        {qr(100, R"(, "size": 14)"), narrow,
         "lines[1].qr: the QR code would be 574 dots wide (41 modules at size 14) on paper 384 dots wide; at most "
         "size 9 fits"},
        // Version 40, 177 modules, at the most each level holds.
        {qr(2953, R"(, "ecc": "L", "size": 3)"), wide, ""},
        {qr(1273, R"(, "ecc": "H", "size": 2)"), narrow, ""},
        {qr(2331, ""), wide,
         "lines[1].qr: the QR code would be 1062 dots wide (177 modules at size 6) on paper 576 dots wide; at most "
         "size 3 fits"},
    };
    for (const Case& c : cases) {
        auto receipt = ParseReceipt(c.json);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a receipt that parsed.
        ASSERT_TRUE(receipt) << receipt.error().Message();
        auto composed = WriteEscPos(*receipt, c.format);
        if (c.want.empty()) {
            EXPECT_TRUE(composed) << composed.error().Message();
            continue;
        }
        ASSERT_FALSE(composed) << c.want;
        EXPECT_EQ(composed.error().Message(), c.want);
    }
}

TEST(Receipt, NoTextFormsACommand)
{
    // Every printable character of each table's upper half, and the bytes
    // that are not valid UTF-8, go out as text bytes of 0x20 and above; the
    // only control bytes are the writer's own commands.
    std::string all;
    // Skips the quote and backslash only for symmetry with a JSON text.
    for (char32_t c = 0x20; c < 0x3000; ++c) {
        // 0x7F to 0x9F are control characters, which the parser refuses in a text, and 0xD800 to
        // 0xDFFF are surrogates, which have no valid UTF-8 form.
        if (c == '"' || c == '\\' || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF))
            continue;
        // Encodes by hand as UTF-8, with three bytes enough because the loop ends far below
        // 0x10000. Ñ, U+00D1, becomes 0xC0 | 3 and 0x80 | 0x11, the bytes C3 91.
        if (c < 0x80) {
            all += static_cast<char>(c);
        } else if (c < 0x800) {
            all += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            all += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    for (const CodeTable table :
         {CodeTable::PC437, CodeTable::PC850, CodeTable::PC858, CodeTable::WPC1252, CodeTable::UTF8}) {
        // The parser would refuse the invalid bytes; the writer meets them
        // only if a caller builds a document itself, and must hold then too.
        auto receipt = ParseReceipt(R"({"lines": [{"text": "x"}]})");
        ASSERT_TRUE(receipt);
        // The parsed line is there to be overwritten: std::get throws unless the first line is a
        // TextLine. 0xFF and 0xFE occur nowhere in valid UTF-8.
        std::get<TextLine>(receipt->Lines[0]).Text = all + "\xff\xfe";
        auto composed = WriteEscPos(*receipt, {576, table, DefaultTableNumber(table)});
        ASSERT_TRUE(composed);
        // The reader marks a control byte it has no command for as unknown. The text cannot
        // imitate that mark, since its characters stand in code point order.
        for (const auto& entry : testing::ReadEscPos(composed->Bytes, table))
            EXPECT_EQ(entry.find("[unknown"), std::string::npos) << CodeTableName(table);
        // After ESC @ and ESC t n, whose n is 16 for WPC1252.
        EXPECT_EQ(composed->Bytes.find('\x10', 5), std::string::npos) << CodeTableName(table);
    }
}

} // namespace
} // namespace korvex::compose
