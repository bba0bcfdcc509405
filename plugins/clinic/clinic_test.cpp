#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/clinic/clinic.h"
#include "plugins/simulator/simulator.h"

namespace korvex {
namespace {

using plugin::Context;
using plugin::MetadataMap;
using plugin::Params;

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct DriverCase {
    std::function<std::shared_ptr<plugin::Plugin>()> make;
    std::string name, type, details, data, mime;
    std::size_t length;
    MetadataMap metadata; // the thermal printer's "detail" is checked on its own
};

const std::vector<DriverCase>& Drivers()
{
    static const std::vector<DriverCase> drivers = {
        {clinic::NewThermalPrinter,
         "thermal-receipt-printer",
         "printer/thermal",
         "ESC/POS 80mm Thermal Receipt Printer (USB / LAN)",
         "PRINT_SUCCESS",
         "text/plain",
         13,
         {{"status", "printed"}}},
        {clinic::NewBarcodePrinter,
         "barcode-label-printer",
         "printer/barcode",
         "TSPL / ZPL 50x30mm Barcode & Sample Sticker Printer",
         "LABEL_PRINT_SUCCESS",
         "text/plain",
         19,
         {{"status", "printed"}, {"type", "barcode_sticker_50x30"}}},
        {clinic::NewFingerprintScanner,
         "digitalpersona-4500",
         "biometric/fingerprint",
         "DigitalPersona 4500 Optical Fingerprint Sensor (USB)",
         "SIMULATED_FINGERPRINT_ISO19794_TEMPLATE_BYTES",
         "application/octet-stream",
         45,
         {{"quality", "high"}, {"format", "ISO-19794-2"}, {"sensor", "DigitalPersona 4500"}, {"confidence", "98"}}},
        {clinic::NewEFDMachine,
         "tra-efd-vfd",
         "fiscal/efd",
         "TRA EFD / VFD Fiscal Device Connector (Serial/USB)",
         "TRA_FISCAL_SIGNATURE_OK",
         "text/plain",
         23,
         {{"rctv_num", "KORVEX-TEST-0001"},
          {"status", "signed"},
          {"verification_url", "https://" KORVEX_EFD_HOST "/receipt/TEST0001"}}},
        {[] { return simulator::New(); },
         "fake-device",
         "test/simulator",
         "Simulated hardware sensor ready",
         "SIMULATED_DEVICE_CAPTURE_BYTES",
         "application/octet-stream",
         30,
         {{"source", "fake-device"}, {"status", "ok"}}},
    };
    return drivers;
}

TEST(Drivers, IdentityStatusAndCapture)
{
    const Params sampleLabel{{"type", "sample_label"}, {"title", plugin::Value{}}};
    for (const auto& c : Drivers()) {
        SCOPED_TRACE(c.name);
        auto p = c.make();
        EXPECT_EQ(p->Name(), c.name);
        EXPECT_EQ(p->Type(), c.type);

        auto detected = p->Detect(Context::Background());
        ASSERT_TRUE(detected.has_value());
        EXPECT_TRUE(*detected);

        auto before = std::chrono::system_clock::now();
        plugin::StatusReport report = p->Status(Context::Background());
        auto after = std::chrono::system_clock::now();
        EXPECT_FALSE(report.Error.has_value());
        EXPECT_TRUE(report.Status.Connected);
        EXPECT_EQ(report.Status.State, "ready");
        EXPECT_EQ(report.Status.Details, c.details);
        EXPECT_GE(report.Status.LastSeen, before);
        EXPECT_LE(report.Status.LastSeen, after);
        // Within a request, every device reports the request's one time.
        Context request = Context::WithCancel();
        EXPECT_EQ(p->Status(request).Status.LastSeen, request.Now());

        // Absent parameters and ones the driver does not read give the same result.
        for (const Params* params : {static_cast<const Params*>(nullptr), &sampleLabel}) {
            auto result = p->Capture(Context::Background(), params);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(Text(result->Data), c.data);
            EXPECT_EQ(result->Data.size(), c.length);
            EXPECT_EQ(result->MimeType, c.mime);
            ASSERT_TRUE(result->Metadata.has_value());
            MetadataMap metadata = *result->Metadata;
            if (c.type == "printer/thermal") {
                EXPECT_TRUE(metadata.erase("detail"));
            }
            EXPECT_EQ(metadata, c.metadata);
        }
    }
}

TEST(Drivers, EveryCaptureReturnsFreshBytes)
{
    for (const auto& c : Drivers()) {
        SCOPED_TRACE(c.name);
        auto p = c.make();
        auto first = p->Capture(Context::Background(), nullptr);
        ASSERT_TRUE(first.has_value());
        first->Data.assign(first->Data.size(), 'x');
        first->Metadata->begin()->second = "changed";
        auto second = p->Capture(Context::Background(), nullptr);
        EXPECT_EQ(Text(second->Data), c.data);
        EXPECT_NE(second->Metadata->begin()->second, "changed");
    }
}

TEST(Drivers, SimulatorUnderAnotherNameStillReportsItsSource)
{
    auto p = simulator::New("bench-sensor");
    EXPECT_EQ(p->Name(), "bench-sensor");
    auto result = p->Capture(Context::Background(), nullptr);
    EXPECT_EQ(result->Metadata->at("source"), "fake-device");
}

std::string Detail(clinic::ThermalPrinter& printer, const Params* params)
{
    auto result = printer.Capture(Context::Background(), params);
    EXPECT_TRUE(result.has_value());
    return result->Metadata->at("detail");
}

TEST(ThermalPrinter, TitleOfTheDetail)
{
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");
    struct {
        const char* what;
        std::optional<Params> params;
        std::string title;
    } cases[] = {
        {"the test endpoint's title", Params{{"title", "Clinic Test Receipt"}}, "Clinic Test Receipt"},
        {"no parameters", std::nullopt, "Receipt"},
        {"no title", Params{{"type", "sample_label"}}, "Receipt"},
        {"empty title", Params{{"title", ""}}, "Receipt"},
        {"a title that is not text", Params{{"title", plugin::Value{}}}, "Receipt"},
        {"punctuation kept", Params{{"title", "  Lab #7: \"A&B\" <ok>, 100%s %v\n"}},
         "  Lab #7: \"A&B\" <ok>, 100%s %v\n"},
    };
    auto printer = clinic::NewThermalPrinter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string detail = Detail(*printer, c.params ? &*c.params : nullptr);
        std::string prefix = "Printed " + c.title + " at ";
        ASSERT_EQ(detail.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(std::regex_match(detail.substr(prefix.size()), stamp)) << detail;
    }
}

TEST(ThermalPrinter, ConcurrentCapturesEachReportTheirOwnPrint)
{
    auto printer = clinic::NewThermalPrinter();
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<int> mismatches(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                Params params{{"title", "T" + std::to_string(t)}};
                std::string prefix = "Printed T" + std::to_string(t) + " at ";
                for (int i = 0; i < kRounds; ++i) {
                    auto result = printer->Capture(Context::Background(), &params);
                    if (result->Metadata->at("detail").rfind(prefix, 0) != 0)
                        ++mismatches[t];
                    printer->Status(Context::Background());
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

#ifndef _WIN32
// The print time is local time with the zone's offset at that instant. The
// zone comes from TZ here; Windows takes it from its own settings.
class ThermalPrintTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void Use(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

    std::optional<std::string> saved_;
};

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ThermalPrintTime, DetailEndsInTheLocalOffset)
{
    auto printer = clinic::NewThermalPrinter();
    struct {
        const char* zone;
        const char* tail;
    } cases[] = {
        {"UTC", "Z"},
        {"Africa/Dar_es_Salaam", "+03:00"},
        {"America/St_Johns", ":30"}, // -03:30 or -02:30, a zone whose offset is not whole hours
        {"EAT-3", "+03:00"},         // a POSIX rule, needs no zone files
        // Summer time in force all year round: the offset is the summer one.
        // (The change at its two dates is the clock's own test.)
        {"XST-1XDT,0/0,J365/25", "+02:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        Use(c.zone);
        std::string detail = Detail(*printer, nullptr);
        EXPECT_TRUE(EndsWith(detail, c.tail)) << detail;
    }
}
#endif

} // namespace
} // namespace korvex
