#pragma once

#include <string>

// The gate a front end's OpenVPN configuration passes before the root daemon starts OpenVPN on
// it. The text is read exactly as OpenVPN 2.6 reads a configuration file (a byte-order mark on
// the first line, "#" and ";" comments, double quotes with backslash escapes, single quotes, a
// leading "--", at most 16 words a line, inline blocks "<name>" ended by the first line that
// starts with "</name>", the content of "<connection>" read as options again), and every option
// must be on an allowlist of client options that neither run a program, load code, write a file
// nor read a file outside an inline block.
// Returns the name of the first option refused, as OpenVPN reads it (never the rest of its
// line), or a short fixed text for a configuration OpenVPN could not read at all (a NUL byte, a
// line too long, an open quote, a bad escape, an inline block without its end); the empty text
// when the configuration may be started. Pure; any thread; never throws.
std::string refusedOption(const std::string& configText);
