#pragma once

namespace korvex::platform {

// Ends the process at once with the given exit status. Every C stream is
// flushed first, so that what was written so far still reaches a redirected
// standard output or error, or a file. Nothing else runs: no static
// destructors and no exit handlers, which would tear down objects that
// other threads, such as the server's, may still be using. The one way the
// program ends other than by returning from main.
[[noreturn]] void EndProcess(int status);

} // namespace korvex::platform
