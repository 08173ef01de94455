#pragma once

#include <string>

// The OpenVPN options a front end may not pass to the root daemon: those that make OpenVPN run
// a program, load code, or read or write a file of the caller's choosing as root.
// Returns the first such option of `configText` (its name in lower case, without leading
// dashes), or the empty text when the configuration may be started. Options are read as
// OpenVPN reads a configuration file: one per line, optional leading "--", comments after "#"
// or ";", "setenv opt NAME" as NAME, inline blocks "<name>" (the content of "<connection>"
// holds options again, any other block's content is data). Pure; any thread; never throws.
std::string refusedOption(const std::string& configText);
