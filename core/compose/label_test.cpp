#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/compose/label.h"
#include "core/compose/testing/tspl_reader.h"

namespace korvex::compose {
namespace {

using Transcript = std::vector<std::string>;

// ZPL as the printer splits it: every caret or tilde begins a command, whose
// parameters run to the next one. Field data comes back with its \XX escapes
// undone, so a test sees both where each field ends and what it holds.
Transcript readZpl(std::string_view zpl)
{
    Transcript out;
    bool hex = false;
    for (std::size_t i = 0; i < zpl.size();) {
        const auto next = zpl.find_first_of("^~", i + 1);
        std::string command(zpl.substr(i, next - i));
        while (!command.empty() && command.back() == '\n')
            command.pop_back();
        if (command.rfind("^FD", 0) == 0 && hex) {
            std::string data;
            for (std::size_t j = 3; j < command.size(); ++j) {
                if (command[j] == '\\' && j + 2 < command.size()) {
                    data += static_cast<char>(std::stoi(command.substr(j + 1, 2), nullptr, 16));
                    j += 2;
                } else {
                    data += command[j];
                }
            }
            command = "^FD" + data;
        }
        hex = command == "^FH\\";
        out.push_back(command);
        i = next == std::string_view::npos ? zpl.size() : next;
    }
    return out;
}

// The writer's output, or its error as the one entry.
Transcript zpl(const Label& label, const LabelFormat& format)
{
    auto written = WriteZpl(label, format);
    return written ? readZpl(*written) : Transcript{written.error().Message()};
}

Label parse(const std::string& json)
{
    auto label = ParseLabel(json);
    EXPECT_TRUE(label) << (label ? "" : label.error().Message());
    return label ? *label : Label{};
}

TEST(Label, ZplPlacesItemsInDotsAtTheRolesResolution)
{
    const Label label = parse(R"({"jobId": "l-1", "copies": 2, "items": [
        {"text": "Amina Mwakyusa", "x": 2, "y": 2, "size": 4},
        {"barcode": "P-000123", "x": 2, "y": 8, "height": 10},
        {"qr": "https://clinic.example/p/123", "x": 34, "y": 2}]})");
    EXPECT_EQ(zpl(label, {}), (Transcript{"^XA",
                                          "^CI28",
                                          "^PW400",
                                          "^LL240",
                                          "^FO16,16",
                                          "^A0N,32,32",
                                          "^FH\\",
                                          "^FDAmina Mwakyusa",
                                          "^FS",
                                          "^FO16,64",
                                          "^BY2",
                                          "^BCN,80,Y,N,N",
                                          "^FH\\",
                                          "^FDP-000123",
                                          "^FS",
                                          "^FO272,16",
                                          "^BQN,2,4",
                                          "^FH\\",
                                          "^FDMA,https://clinic.example/p/123",
                                          "^FS",
                                          "^PQ2",
                                          "^XZ"}));
    // 300 dpi: the same millimetres in more dots, wider bars and cells.
    EXPECT_EQ(zpl(label, {50, 30, 12}), (Transcript{"^XA",
                                                    "^CI28",
                                                    "^PW600",
                                                    "^LL360",
                                                    "^FO24,24",
                                                    "^A0N,48,48",
                                                    "^FH\\",
                                                    "^FDAmina Mwakyusa",
                                                    "^FS",
                                                    "^FO24,96",
                                                    "^BY3",
                                                    "^BCN,120,Y,N,N",
                                                    "^FH\\",
                                                    "^FDP-000123",
                                                    "^FS",
                                                    "^FO408,24",
                                                    "^BQN,2,6",
                                                    "^FH\\",
                                                    "^FDMA,https://clinic.example/p/123",
                                                    "^FS",
                                                    "^PQ2",
                                                    "^XZ"}));
}

TEST(Label, ZplDataNeverEndsAFieldOrStartsACommand)
{
    const std::string hostile[] = {
        "^XZ^XA^FDinjected", "~JR~HS", R"(a\5E\\b)", "^FS^PQ999", "Ölçüm ^~\\ €",
    };
    for (const auto& data : hostile) {
        Label label;
        label.Items = {LabelText{data, 1, 1, 2}, LabelBarcode{data, 1, 5, 5}, LabelQr{data, 1, 15}};
        const auto zpl = WriteZpl(label, {100, 50, 8});
        ASSERT_TRUE(zpl) << data << ": " << zpl.error().Message();
        const Transcript t = readZpl(*zpl);
        // Each field is whole: its data is the input, and the commands
        // around it are the writer's.
        ASSERT_EQ(t.size(), 4 + 5 + 6 + 5 + 2) << data;
        EXPECT_EQ(t[7], "^FD" + data);
        EXPECT_EQ(t[13], "^FD" + data);
        EXPECT_EQ(t[18], "^FDMA," + data);
        EXPECT_EQ(t.back(), "^XZ");
    }
}

// In a CODE128 field '>' starts an invocation code, so "P>5123456" would be
// "P" and subset C; the renderer and scanner test reads these back for real.
TEST(Label, ZplBarcodeSpellsGreaterThanAsItsInvocationCode)
{
    const std::pair<std::string, std::string> cases[] = {
        {"P>5123456", "^FDP>05123456"},
        {">:ABC>;1234", "^FD>0:ABC>0;1234"},
        {">>", "^FD>0>0"},
        {"A^B~C", "^FDA^B~C"},
    };
    for (const auto& [payload, field] : cases) {
        Label label;
        label.Items = {LabelText{payload, 1, 1, 2}, LabelBarcode{payload, 1, 5, 5}};
        const auto zpl = WriteZpl(label, {100, 50, 8});
        ASSERT_TRUE(zpl) << payload;
        const Transcript t = readZpl(*zpl);
        EXPECT_EQ(t[7], "^FD" + payload) << "text keeps its '>': " << payload;
        EXPECT_EQ(t[13], field) << payload;
    }
}

TEST(Label, TsplReadsBackWithItsQuotesEscaped)
{
    const Label label = parse(R"({"copies": 3, "items": [
        {"text": "Dr \"Joe\" Müller, MD", "x": 2, "y": 2, "size": 4},
        {"barcode": "A\"1", "x": 2, "y": 8, "height": 10},
        {"qr": "say \"hi\", bye", "x": 34, "y": 2}]})");
    auto tspl = WriteTspl(label, {});
    ASSERT_TRUE(tspl) << tspl.error().Message();
    EXPECT_EQ(testing::ReadTspl(*tspl),
              (Transcript{"SIZE 50 mm,30 mm", "GAP 2 mm,0 mm", "CODEPAGE UTF-8", "CLS",
                          "[text 16,16 11pt] Dr \"Joe\" Müller, MD", "[barcode 128 16,64 height 80] A\"1",
                          "[qr 272,16 cell 4] say \"hi\", bye", "[print 1,3]"}));
}

TEST(Label, AnItemOffTheEdgeIsRefusedByName)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"items": [{"text": "a", "x": 1, "y": 1}, {"text": "Mwanaisha Abdallah Kombo", "x": 20, "y": 1, "size": 4}]})",
         "items[1] (text) falls off the label: its right edge would be at 77.6 mm, the label is 50 mm wide"},
        {R"({"items": [{"barcode": "P-000123", "x": 2, "y": 20, "height": 10}]})",
         "items[0] (barcode) falls off the label: its bottom edge would be at 33 mm, the label is 30 mm high"},
        {R"({"items": [{"barcode": "P-0001234567890", "x": 2, "y": 1}]})",
         "items[0] (barcode) falls off the label: its right edge would be at 52 mm, the label is 50 mm wide"},
        {R"({"items": [{"qr": "https://clinic.example/patients/000123", "x": 40, "y": 1}]})",
         "items[0] (qr) falls off the label: its right edge would be at 54.5 mm, the label is 50 mm wide"},
    };
    for (const auto& [json, want] : cases) {
        const Label label = parse(json);
        for (const auto& written : {WriteZpl(label, {}), WriteTspl(label, {})}) {
            ASSERT_FALSE(written) << json;
            EXPECT_EQ(written.error().Message(), want);
        }
    }
}

TEST(Label, RefusesWhatItCannotPrintAndNamesIt)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"items": [{"text": "a", "x": 1, "y": 1}], "size": "big"})", R"(document: unknown key "size")"},
        {R"({"items": [{"text": "a", "x": 1, "y": 1, "font": "B"}]})", R"(items[0]: unknown key "font")"},
        {R"({"items": []})", "items: must be a list of at least one item"},
        {R"({"items": [{"x": 1, "y": 1}]})", "items[0]: must have exactly one of text, barcode, qr, image"},
        {R"({"items": [{"text": "a", "qr": "b", "x": 1, "y": 1}]})",
         "items[0]: must have exactly one of text, barcode, qr, image"},
        {R"({"items": [{"text": "a", "y": 1}]})", "items[0].x: is missing"},
        {R"({"items": [{"text": "a", "x": -1, "y": 1}]})", "items[0].x: must be a number from 0 to 1000"},
        {R"({"items": [{"text": "a", "x": "1", "y": 1}]})", "items[0].x: must be a number from 0 to 1000"},
        {R"({"items": [{"text": "a", "x": 1, "y": 1, "size": 0.5}]})", "items[0].size: must be a number from 1 to 100"},
        {R"({"items": [{"barcode": "a", "x": 1, "y": 1, "height": 2}]})",
         "items[0].height: must be a number from 3 to 100"},
        {R"({"items": [{"barcode": "", "x": 1, "y": 1}]})", "items[0].barcode: must not be empty"},
        {R"({"items": [{"barcode": "Zoë", "x": 1, "y": 1}]})",
         "items[0].barcode: CODE128 holds ASCII letters, digits and signs only"},
        {R"({"items": [{"text": "a\nb", "x": 1, "y": 1}]})", "items[0].text: control characters cannot be printed"},
        {R"({"copies": 0, "items": [{"text": "a", "x": 1, "y": 1}]})", "copies: must be a whole number from 1 to 1000"},
    };
    for (const auto& [json, want] : cases) {
        auto label = ParseLabel(json);
        ASSERT_FALSE(label) << json;
        EXPECT_EQ(label.error().Message(), want) << json;
    }
}

} // namespace
} // namespace korvex::compose
