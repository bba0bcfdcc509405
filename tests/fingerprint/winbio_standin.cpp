// A stand-in winbio.dll for the tests under Wine, which has none: the few
// calls the bridge makes, each scripted by the word in "winbio-script.txt"
// beside this DLL (the prefix's system folder):
//
//   ansi     a 64 x 48 sample in the standard's big-endian record
//   sdk      the same sample in the SDK's little-endian structures
//   nounit   no fingerprint unit
//   denied   sessions refused with E_ACCESSDENIED (a standard user)
//   wait     a capture that waits until WinBioCancel
//   reject N a capture rejected with the reject detail N
//
// It writes "alloc" for each block it hands out and "free" for each one
// given back to "winbio-log.txt" beside it, for the test to balance.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

namespace {

HMODULE self = nullptr;
HANDLE cancelled = nullptr;

std::string besideSelf(const char* name)
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(self, path, MAX_PATH);
    std::string text(path);
    return text.substr(0, text.find_last_of("\\/") + 1) + name;
}

std::string script()
{
    std::string text;
    if (FILE* f = std::fopen(besideSelf("winbio-script.txt").c_str(), "rb")) {
        char buffer[64] = {};
        text.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f));
        std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

void note(const char* line)
{
    if (FILE* f = std::fopen(besideSelf("winbio-log.txt").c_str(), "ab")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

void* handOut(std::size_t size)
{
    note("alloc");
    return std::calloc(1, size);
}

void put(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value, std::size_t n, bool big)
{
    for (std::size_t i = 0; i < n; ++i)
        out[at + (big ? n - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The sample's record: 64 x 48 pixels of (7x + 13y) mod 256 at 500 pixels an inch.
std::vector<std::uint8_t> record(bool big)
{
    const int width = 64, height = 48;
    const std::size_t header = big ? 36 : 40, view = big ? 14 : 16;
    std::vector<std::uint8_t> out(header + view + width * height);
    if (big) {
        std::memcpy(out.data(),
                    "FIR\0"
                    "010\0",
                    8);
        put(out, 8, static_cast<std::uint32_t>(out.size()), 6, true);
        out[23] = 1;
        put(out, 28, 500, 2, true);
        put(out, 30, 500, 2, true);
        out[32] = 8;
        put(out, header, static_cast<std::uint32_t>(view + width * height), 4, true);
        out[header + 7] = 61;
        put(out, header + 9, width, 2, true);
        put(out, header + 11, height, 2, true);
    } else {
        put(out, 0, static_cast<std::uint32_t>(out.size()), 4, false);
        put(out, 8, 0x46495200, 4, false);
        put(out, 12, 0x30313000, 4, false);
        put(out, 28, 500, 2, false);
        put(out, 30, 500, 2, false);
        out[33] = 1;
        out[34] = 8;
        put(out, header, static_cast<std::uint32_t>(view + width * height), 4, false);
        put(out, header + 4, width, 2, false);
        put(out, header + 6, height, 2, false);
        out[header + 11] = 254;
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[header + view + y * width + x] = static_cast<std::uint8_t>((7 * x + 13 * y) & 0xFF);
    return out;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    return TRUE;
}

__declspec(dllexport) HRESULT WINAPI WinBioEnumBiometricUnits(ULONG, void** schemas, SIZE_T* count)
{
    const bool none = script() == "nounit";
    *count = none ? 0 : 1;
    *schemas = none ? nullptr : handOut(1024);
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI WinBioOpenSession(ULONG, ULONG, ULONG, ULONG*, SIZE_T, GUID*, ULONG* session)
{
    if (script() == "denied")
        return E_ACCESSDENIED;
    ResetEvent(cancelled);
    *session = 1;
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI WinBioCloseSession(ULONG) { return S_OK; }
__declspec(dllexport) HRESULT WINAPI WinBioAcquireFocus() { return S_OK; }
__declspec(dllexport) HRESULT WINAPI WinBioReleaseFocus() { return S_OK; }

__declspec(dllexport) HRESULT WINAPI WinBioCancel(ULONG)
{
    note("cancel");
    SetEvent(cancelled);
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI WinBioFree(void* memory)
{
    note("free");
    std::free(memory);
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI
    WinBioCaptureSample(ULONG, UCHAR, UCHAR, ULONG* unit, void** sample, SIZE_T* size, ULONG* reject)
{
    const std::string word = script();
    *unit = 1;
    *sample = nullptr;
    *size = 0;
    *reject = 0;
    if (word == "wait") {
        WaitForSingleObject(cancelled, 120000);
        return static_cast<HRESULT>(0x80098004); // WINBIO_E_CANCELED
    }
    if (word.rfind("reject ", 0) == 0) {
        *reject = static_cast<ULONG>(std::atoi(word.c_str() + 7));
        return static_cast<HRESULT>(0x80098008); // WINBIO_E_BAD_CAPTURE
    }
    // A WINBIO_BIR: four blocks (size, offset), an empty header block, then
    // the standard data block.
    const std::vector<std::uint8_t> data = record(word != "sdk");
    const std::size_t total = 32 + data.size();
    auto* bytes = static_cast<std::uint8_t*>(handOut(total));
    const ULONG blocks[8] = {0, 32, static_cast<ULONG>(data.size()), 32, 0, 0, 0, 0};
    std::memcpy(bytes, blocks, sizeof blocks);
    std::memcpy(bytes + 32, data.data(), data.size());
    *sample = bytes;
    *size = total;
    return S_OK;
}

} // extern "C"
