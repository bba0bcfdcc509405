#pragma once

namespace korvex::platform {

// Makes standard output and standard error reach a caller that redirected
// them, also for a program without a console of its own. Started from a
// console without redirection, the program writes to that console. Called
// first thing.
void ConnectStdStreams();

// Lets go of the caller's console, if ConnectStdStreams took it: a program
// that stays up in the tray must neither hold that console window open nor
// end when it closes. Streams that went to the console go nowhere from then
// on; redirected streams are kept.
void ReleaseConsole();

} // namespace korvex::platform
