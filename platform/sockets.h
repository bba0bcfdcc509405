#pragma once

namespace korvex::platform {

// Whether a listener sets SO_REUSEADDR: on POSIX it lets a restarted server
// bind while connections of the last one sit in TIME_WAIT; Windows gives the
// option another meaning, letting a second listener take a port in use.
bool ReuseAddressOnListen();

// Raises the soft limit on open files to the hard limit, so that many
// connections at once do not make new clients wait for a free descriptor.
// Best effort; nothing to do where the system has no such limit.
void RaiseOpenFileLimit();

} // namespace korvex::platform
