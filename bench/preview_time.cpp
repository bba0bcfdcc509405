// Benchmark helper: what a preview costs, from the document's JSON to the
// PNG (read, composed, drawn, written), for a 40-line receipt on 80 mm paper
// and a 50 x 30 mm label at 8 dots/mm: the median of many runs, in ms.
//   korvex-preview-time [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/compose/label.h"
#include "core/compose/receipt.h"
#include "core/picture/png.h"
#include "core/preview/preview.h"

namespace {

using namespace korvex;

std::string receiptJson()
{
    std::string json = R"({"lines": [{"text": "Clínica São João", "align": "center", "bold": true, "width": 2,
                            "height": 2}, {"rule": true})";
    for (int i = 0; i < 34; ++i)
        json += R"(, {"columns": ["Consulta )" + std::to_string(i) + R"( — análises", "45,00 €"]})";
    json += R"(, {"rule": true}, {"text": "TOTAL 1.530,00 €", "align": "right", "width": 2},
               {"qr": "https://clinic.korvex.example/r/2026-000123", "size": 6}, {"cut": "partial"}]})";
    return json;
}

const char* kLabel = R"({"items": [{"text": "Maria José Gonçalves", "x": 2, "y": 2, "size": 4},
    {"text": "Nº 000123 · 12.03.1961", "x": 2, "y": 7, "size": 3},
    {"barcode": "P-000123", "x": 2, "y": 12, "height": 10},
    {"qr": "https://clinic.korvex.example/p/000123", "x": 33, "y": 12}]})";

template <typename F>
double medianMs(int runs, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(ms.begin(), ms.begin() + runs / 2, ms.end());
    return ms[static_cast<std::size_t>(runs / 2)];
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string receipt = receiptJson();
    int rows = 0;
    std::size_t pngBytes = 0;
    const double receiptMs = medianMs(runs, [&] {
        auto doc = compose::ParseReceipt(receipt);
        auto bytes = compose::WriteEscPos(*doc, {576, compose::CodeTable::PC858, 19});
        const auto picture = preview::DrawEscPos(bytes->Bytes, {576, compose::CodeTable::PC858});
        rows = picture.Height;
        pngBytes = picture::EncodePng(picture.View())->size();
    });
    std::printf("  preview of a 40-line receipt (576 x %d dots, PNG %zu bytes): %.2f ms\n", rows, pngBytes, receiptMs);
    const double labelMs = medianMs(runs, [&] {
        auto doc = compose::ParseLabel(kLabel);
        const auto picture = preview::DrawLabel(*doc, {50, 30, 8});
        pngBytes = picture::EncodePng(picture->View())->size();
    });
    std::printf("  preview of a 50 x 30 mm label (400 x 240 dots, PNG %zu bytes): %.2f ms\n", pngBytes, labelMs);
    return 0;
}
