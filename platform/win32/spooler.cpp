#include "platform/spooler.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <windows.h>
#include <winspool.h>

#include "base/text.h"
#include "platform/win32/common.h"

namespace korvex::platform {

static_assert(winspool::JobPaused == JOB_STATUS_PAUSED && winspool::JobError == JOB_STATUS_ERROR &&
              winspool::JobDeleting == JOB_STATUS_DELETING && winspool::JobSpooling == JOB_STATUS_SPOOLING &&
              winspool::JobPrinting == JOB_STATUS_PRINTING && winspool::JobOffline == JOB_STATUS_OFFLINE &&
              winspool::JobPaperOut == JOB_STATUS_PAPEROUT && winspool::JobPrinted == JOB_STATUS_PRINTED &&
              winspool::JobDeleted == JOB_STATUS_DELETED && winspool::JobBlockedDevQ == JOB_STATUS_BLOCKED_DEVQ &&
              winspool::JobUserIntervention == JOB_STATUS_USER_INTERVENTION &&
              winspool::JobRestart == JOB_STATUS_RESTART && winspool::JobComplete == JOB_STATUS_COMPLETE);

namespace {

using win32::SystemError;
using win32::Utf8;
using win32::Wide;

struct PrinterCloser {
    void operator()(HANDLE h) const { ClosePrinter(h); }
};
using Printer = std::unique_ptr<std::remove_pointer_t<HANDLE>, PrinterCloser>;

// DRIVER_INFO_8's attribute of a driver built on XPS (a v4 driver), which
// the SDK headers of mingw-w64 lack.
constexpr DWORD printerDriverXps = 0x2;

// winspool hands a job to the port in pieces of this size, each checked.
constexpr std::size_t writePiece = 64 * 1024;

std::string describe(std::string_view what, std::string_view queue, DWORD code)
{
    return std::string(what) + " " + base::Quote(queue) + ": " + SystemError(code).Message();
}

// The error of the last winspool call; a name that names no queue is marked
// as such for the caller. A failure that sets no error code (as some of
// Wine's do) is not given the text of code 0, which reads as a success.
base::Error lastError(std::string_view what, std::string_view queue)
{
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS)
        return base::Error(std::string(what) + " " + base::Quote(queue) + ": the spooler failed without a reason");
    if (code == ERROR_INVALID_PRINTER_NAME)
        return base::Error(describe(what, queue, code), std::make_error_code(std::errc::no_such_device));
    return base::Error::Wrap(describe(what, queue, code), SystemError(code));
}

base::Expected<Printer> openPrinter(std::string_view queue)
{
    std::wstring name = Wide(queue);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, &defaults))
        return base::Fail(lastError("cannot open the print queue", queue));
    return Printer(h);
}

// Calls fill(buffer, size, &needed) until the buffer was large enough: the
// size that the first call asks for may grow before the second (a printer
// added meanwhile).
template <typename Fill>
bool fillBuffer(std::vector<BYTE>& buf, Fill fill)
{
    DWORD needed = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (fill(buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &needed))
            return true;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
        buf.resize(needed);
    }
    return false;
}

// RAW, or XPS_PASS where the queue's driver is an XPS (v4) driver: those
// drivers render RAW data as a document, and pass their own datatype through
// untouched. A driver that cannot be read is taken for a classic one.
const wchar_t* dataType(HANDLE printer)
{
    std::vector<BYTE> buf;
    bool read = fillBuffer(buf, [&](BYTE* b, DWORD size, DWORD* needed) {
        return GetPrinterDriverW(printer, nullptr, 8, b, size, needed);
    });
    if (read && (reinterpret_cast<const DRIVER_INFO_8W*>(buf.data())->dwPrinterDriverAttributes & printerDriverXps))
        return L"XPS_PASS";
    return L"RAW";
}

// A document begun on a printer: aborted (the job deleted) unless it was
// ended whole.
class Document {
public:
    Document(HANDLE printer, DWORD job) : printer_(printer), job_(job) { }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document()
    {
        if (job_)
            AbortPrinter(printer_);
    }

    DWORD Job() const { return job_; }
    bool End()
    {
        if (!EndDocPrinter(printer_))
            return false;
        job_ = 0;
        return true;
    }

private:
    HANDLE printer_;
    DWORD job_;
};

std::wstring defaultPrinter()
{
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0)
        return {};
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size))
        return {};
    name.resize(wcsnlen(name.c_str(), name.size()));
    return name;
}

std::string text(const wchar_t* s) { return s ? Utf8(s) : std::string(); }

class WinSpooler final : public Spooler {
public:
    base::Expected<std::vector<PrintQueue>> ListQueues() override
    {
        std::vector<BYTE> buf;
        DWORD count = 0;
        bool listed = fillBuffer(buf, [&](BYTE* b, DWORD size, DWORD* needed) {
            return EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, b, size, needed, &count);
        });
        if (!listed) {
            auto error = SystemError(GetLastError());
            return base::Fail(base::Error::Wrap("cannot list the print queues: " + error.Message(), error));
        }

        std::wstring byDefault = defaultPrinter();
        constexpr DWORD errorBits = PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_PAPER_OUT |
                                    PRINTER_STATUS_PAPER_PROBLEM | PRINTER_STATUS_OUTPUT_BIN_FULL |
                                    PRINTER_STATUS_NO_TONER | PRINTER_STATUS_DOOR_OPEN |
                                    PRINTER_STATUS_USER_INTERVENTION;
        std::vector<PrintQueue> queues;
        for (const auto& p : std::span(reinterpret_cast<const PRINTER_INFO_2W*>(buf.data()), count)) {
            PrintQueue q;
            q.Name = text(p.pPrinterName);
            q.IsDefault = (p.Attributes & PRINTER_ATTRIBUTE_DEFAULT) ||
                          (p.pPrinterName && !byDefault.empty() &&
                           CompareStringOrdinal(p.pPrinterName, -1, byDefault.c_str(), -1, TRUE) == CSTR_EQUAL);
            q.Port = text(p.pPortName);
            q.Driver = text(p.pDriverName);
            q.Offline = (p.Status & (PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE)) ||
                        (p.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE);
            q.Paused = (p.Status & PRINTER_STATUS_PAUSED) != 0;
            q.Error = (p.Status & errorBits) != 0;
            queues.push_back(std::move(q));
        }
        return queues;
    }

    base::Expected<std::uint32_t> Submit(std::string_view queue, std::string_view documentName,
                                         std::string_view data) override
    {
        if (auto refused = RefuseEmptyJob(data); !refused)
            return base::Fail(refused.error());
        auto printer = openPrinter(queue);
        if (!printer)
            return base::Fail(printer.error());
        HANDLE h = printer->get();

        std::wstring name = Wide(documentName);
        std::wstring type = dataType(h);
        DOC_INFO_1W doc{name.data(), nullptr, type.data()};
        DWORD job = StartDocPrinterW(h, 1, reinterpret_cast<BYTE*>(&doc));
        if (job == 0)
            return base::Fail(lastError("cannot start a job on the print queue", queue));
        Document document(h, job);

        if (!StartPagePrinter(h))
            return base::Fail(lastError("cannot start a page on the print queue", queue));
        // WritePrinter may take less than it was given: go on with the rest.
        // A call that takes nothing and reports no error would never end.
        for (std::size_t at = 0; at < data.size();) {
            DWORD piece = static_cast<DWORD>(std::min(writePiece, data.size() - at));
            DWORD written = 0;
            if (!WritePrinter(h, const_cast<char*>(data.data() + at), piece, &written))
                return base::Fail(lastError("cannot write a job to the print queue", queue));
            if (written == 0)
                return base::Fail(base::Error("the print queue " + base::Quote(queue) + " took no more of the job"));
            at += written;
        }
        if (!EndPagePrinter(h))
            return base::Fail(lastError("cannot end the page on the print queue", queue));
        if (!document.End())
            return base::Fail(lastError("the print queue did not take the job", queue));
        return static_cast<std::uint32_t>(job);
    }

    // Wine's GetJob is a stub that fails for every job, so under Wine this
    // says Unknown; the mapping of the status bits is tested through
    // WinspoolJobState.
    base::Expected<SpoolJobState> JobState(std::string_view queue, std::uint32_t job) override
    {
        auto printer = openPrinter(queue);
        if (!printer)
            return base::Fail(printer.error());
        std::vector<BYTE> buf;
        bool read = fillBuffer(
            buf, [&](BYTE* b, DWORD size, DWORD* needed) { return GetJobW(printer->get(), job, 1, b, size, needed); });
        if (!read) {
            // No such job (any more); Wine's stub fails without a code.
            if (DWORD code = GetLastError(); code == ERROR_INVALID_PARAMETER || code == ERROR_SUCCESS)
                return SpoolJobState::Unknown;
            return base::Fail(
                lastError("cannot read the state of job " + std::to_string(job) + " on the print queue", queue));
        }
        return WinspoolJobState(reinterpret_cast<const JOB_INFO_1W*>(buf.data())->Status);
    }
};

} // namespace

// winspool's calls take no time-out and cannot be cancelled, and a spooler
// that hangs (a stuck driver or port monitor, or under Wine a CUPS scheduler
// that no longer answers) holds them for minutes or for good. Ten seconds,
// as the CUPS side gives each step: far more than a local spooler takes to
// take a job of the largest size.
constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(10);

std::unique_ptr<Spooler> NewSystemSpooler()
{
    return NewTimeLimitedSpooler(std::make_shared<WinSpooler>(), kCallLimit);
}

} // namespace korvex::platform
