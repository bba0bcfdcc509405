#pragma once

namespace korvex::platform {

// Makes standard output and standard error reach a caller that redirected
// them, also for a program without a console of its own. Called first thing.
void ConnectStdStreams();

} // namespace korvex::platform
