#include "platform/console.h"

#include <cstdio>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/win32/common.h"

namespace korvex::platform {

namespace {

using win32::Handle;

// The parent's console, when ConnectStdStreams attached to it, and which of
// the two streams were put on it. Touched only by the first thread, before
// any other exists.
struct AttachedConsole {
    Handle output;
    bool out = false;
    bool err = false;
};
AttachedConsole attached;

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN; }

// Puts the C runtime's descriptor fd (and with it the stream on it) on h.
// The runtime takes ownership of what _open_osfhandle is given, so it gets a
// duplicate: the process's standard handle stays open for everyone else.
void attach(HANDLE h, int fd, std::FILE* stream)
{
    if (_get_osfhandle(fd) != reinterpret_cast<intptr_t>(h)) {
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return;
        int tmp = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_BINARY);
        if (tmp == -1) {
            CloseHandle(dup);
            return;
        }
        std::fflush(stream);
        _dup2(tmp, fd);
        _close(tmp);
    }
    // Bytes as written: "\n" stays a line feed, as on every other system.
    _setmode(fd, _O_BINARY);
    std::clearerr(stream);
}

} // namespace

void ConnectStdStreams()
{
    // A program of the graphical subsystem gets no console. A caller that
    // redirected standard output or error passes the handles all the same;
    // the C runtime does not always pick them up for such a program, so they
    // are put under its descriptors 1 and 2 here.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);

    // Started from a console without redirection: write to that console.
    if ((!usable(out) || !usable(err)) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        Handle console(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
        if (console.get() == INVALID_HANDLE_VALUE) {
            console.release();
            FreeConsole();
        } else {
            if (!usable(out)) {
                SetStdHandle(STD_OUTPUT_HANDLE, console.get());
                out = console.get();
                attached.out = true;
            }
            if (!usable(err)) {
                SetStdHandle(STD_ERROR_HANDLE, console.get());
                err = console.get();
                attached.err = true;
            }
            attached.output = std::move(console);
        }
    }

    if (usable(out))
        attach(out, 1, stdout);
    if (usable(err)) {
        attach(err, 2, stderr);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
}

void ReleaseConsole()
{
    if (!attached.output)
        return;
    // Every handle on the console goes before the process leaves it: the
    // C runtime's descriptors are pointed at NUL, and so are the process's
    // standard handles that the runtime's copies came from.
    auto toNul = [](bool onConsole, int fd, std::FILE* stream, DWORD which) {
        if (!onConsole)
            return;
        std::fflush(stream);
        int nul = _open("NUL", _O_WRONLY | _O_BINARY);
        if (nul == -1)
            return;
        _dup2(nul, fd);
        _close(nul);
        SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    };
    toNul(attached.out, 1, stdout, STD_OUTPUT_HANDLE);
    toNul(attached.err, 2, stderr, STD_ERROR_HANDLE);
    attached.output.reset();
    // The console no longer counts this process among its own: its window
    // may close, and its close or Ctrl+C events no longer reach the program.
    FreeConsole();
}

} // namespace korvex::platform
