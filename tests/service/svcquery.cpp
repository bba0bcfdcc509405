// What the service manager reports about a service, for the service tests:
//   svcquery config NAME               the entry's configuration, one key=value a line
//   svcquery wait NAME STATE SECONDS   polls until the state (STOPPED, RUNNING...) is
//                                      reached; exit status 0 then, 1 on time-out
//   svcquery pending NAME SECONDS      watches a pending state for up to SECONDS:
//                                      the state, its largest wait hint and whether
//                                      its checkpoint moved while it lasted
//   svcquery ready SECONDS             waits until the manager's database is not
//                                      locked (a boot holds it while it starts the
//                                      automatic-start services)
//   svcquery record FILE ...           writes its own command line, as the system
//                                      gave it, to FILE in UTF-8: a stand-in for the
//                                      default browser that shows what it was handed
// Wine's sc.exe has no "qc", and one process that polls saves many Wine starts.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <windows.h>

namespace {

struct ScHandleDeleter {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleDeleter>;

std::string utf8(const wchar_t* text)
{
    if (!text || !*text)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::wstring wide(std::string_view text)
{
    std::wstring out(text.size(), L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

int fail(const char* what)
{
    std::fprintf(stderr, "svcquery: %s failed: error %lu\n", what, GetLastError());
    return 2;
}

const char* stateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
    }
}

// The multi-string of dependencies as one text, "/" between the names.
std::string dependencies(const wchar_t* list)
{
    std::string out;
    for (const wchar_t* p = list; p && *p; p += wcslen(p) + 1) {
        if (!out.empty())
            out += '/';
        out += utf8(p);
    }
    return out;
}

int config(SC_HANDLE service)
{
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(service, c, needed, &needed))
        return fail("QueryServiceConfigW");
    std::printf("type=%#lx\nstart=%lu\nerror=%lu\npath=%s\naccount=%s\ndisplay=%s\ngroup=%s\ndependencies=%s\n",
                c->dwServiceType, c->dwStartType, c->dwErrorControl, utf8(c->lpBinaryPathName).c_str(),
                utf8(c->lpServiceStartName).c_str(), utf8(c->lpDisplayName).c_str(), utf8(c->lpLoadOrderGroup).c_str(),
                dependencies(c->lpDependencies).c_str());

    needed = 0;
    QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<BYTE> desc(needed ? needed : sizeof(SERVICE_DESCRIPTIONW));
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, desc.data(), static_cast<DWORD>(desc.size()),
                              &needed))
        return fail("QueryServiceConfig2W");
    std::printf("description=%s\n", utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data())->lpDescription).c_str());
    return 0;
}

int wait(SC_HANDLE service, std::string_view want, int seconds)
{
    SERVICE_STATUS status{};
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    for (;;) {
        if (!QueryServiceStatus(service, &status))
            return fail("QueryServiceStatus");
        if (want == stateName(status.dwCurrentState) || GetTickCount64() >= end)
            break;
        Sleep(100);
    }
    std::printf("state=%s exit=%lu specific=%lu\n", stateName(status.dwCurrentState), status.dwWin32ExitCode,
                status.dwServiceSpecificExitCode);
    return want == stateName(status.dwCurrentState) ? 0 : 1;
}

int pending(SC_HANDLE service, int seconds)
{
    auto isPending = [](DWORD state) { return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING; };
    SERVICE_STATUS status{};
    DWORD state = 0, hint = 0, first = 0, last = 0;
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (GetTickCount64() < end) {
        if (!QueryServiceStatus(service, &status))
            return fail("QueryServiceStatus");
        if (!isPending(status.dwCurrentState)) {
            if (state)
                break; // it was pending, and is no longer
        } else {
            if (!state)
                state = status.dwCurrentState, first = status.dwCheckPoint;
            if (status.dwWaitHint > hint)
                hint = status.dwWaitHint;
            last = status.dwCheckPoint;
        }
        Sleep(200);
    }
    std::printf("pending=%s wait=%lu moving=%s\n", state ? stateName(state) : "none", hint,
                last > first ? "yes" : "no");
    return state ? 0 : 1;
}

int ready(int seconds)
{
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    DWORD code = 0;
    do {
        ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_LOCK));
        if (manager) {
            if (SC_LOCK lock = LockServiceDatabase(manager.get())) {
                UnlockServiceDatabase(lock);
                std::puts("ready");
                return 0;
            }
        }
        code = GetLastError();
        Sleep(250);
    } while (GetTickCount64() < end);
    std::printf("not ready: error %lu\n", code);
    return 1;
}

} // namespace

// The command line unsplit: the address at its end arrives as the shell put
// it there, and splitting it would hide what came.
int record(const char* file)
{
    std::string line = utf8(GetCommandLineW());
    std::FILE* out = std::fopen(file, "wb");
    if (!out)
        return 2;
    std::fwrite(line.data(), 1, line.size(), out);
    return std::fclose(out) == 0 ? 0 : 2;
}

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "record")
        return record(argv[2]);
    if (args.size() < 2 || (args[0] == "wait" && args.size() != 4) || (args[0] == "pending" && args.size() != 3)) {
        std::fputs("usage: svcquery config NAME | wait NAME STATE SECONDS | pending NAME SECONDS | ready SECONDS\n",
                   stderr);
        return 2;
    }
    if (args.size() == 2 && args[0] == "ready")
        return ready(std::atoi(std::string(args[1]).c_str()));
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return fail("OpenSCManagerW");
    ScHandle service(OpenServiceW(manager.get(), wide(args[1]).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (!service)
        return fail("OpenServiceW");
    if (args[0] == "config")
        return config(service.get());
    if (args[0] == "pending")
        return pending(service.get(), std::atoi(std::string(args[2]).c_str()));
    if (args[0] == "wait")
        return wait(service.get(), args[2], std::atoi(std::string(args[3]).c_str()));
    std::fputs("svcquery: unknown command\n", stderr);
    return 2;
}
