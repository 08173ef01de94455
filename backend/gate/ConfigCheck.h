#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The gate a front end's OpenVPN configuration passes before the root daemon starts OpenVPN on
// it. The text is read exactly as OpenVPN 2.6 reads a configuration file (a byte-order mark on
// the first line, "#" and ";" comments, double quotes with backslash escapes, single quotes, a
// leading "--", at most 16 words a line, inline blocks "<name>" ended by the first line that
// starts with "</name>", the content of "<connection>" read as options again, "setenv opt NAME"
// read as option NAME), and every option must be on an allowlist of client options that neither
// run a program, load code, write a file nor read a file outside an inline block (a file line
// that a later inline block of the same option replaces is never opened: OpenVPN keeps the last;
// so is an auth-user-pass file that a later auth-user-pass without a file replaces).

// One refused option, or one place where OpenVPN could not read the text at all.
struct Refusal {
    // The line of the configuration (from 1) where the option or the inline block starts; 0 for
    // the text as a whole.
    std::size_t line = 0;
    // The option's name as OpenVPN reads it (never the rest of its line), or, when `isOption` is
    // false, a short fixed text saying what OpenVPN could not read ("NUL byte", "line too long",
    // "unreadable line", "inline block without its end", "no options", ...). Printable ASCII.
    std::string option;
    bool isOption = true;
    // What to do about it, for the user. Printable ASCII.
    std::string advice;
};

// An accepted option that the text handed to OpenVPN leaves out (user, group): OpenVPN would
// drop root's rights after connecting and could then no longer put the host's network back.
struct LeftOut {
    std::size_t line = 0;  // from 1
    std::string option;    // the option's name as OpenVPN reads it
};

// What the gate found in a configuration.
struct ConfigReview {
    // Every refusal, in the order of their lines; empty when the configuration may be started.
    // After a refusal the gate reads on; it stops at an inline block without its end, and after
    // kMostRefusals refusals with one last refusal that says so.
    std::vector<Refusal> refusals;
    // The configuration holds an accepted option that only OpenVPN on Windows knows
    // (block-outside-dns, register-dns), which OpenVPN elsewhere stops on unless told to ignore it.
    bool windowsOnly = false;
    // The lines of options left out of the text OpenVPN gets, in order; empty after a refusal.
    std::vector<LeftOut> leftOut;
    // The host of each accepted `remote` option (also inside <connection> blocks), in order.
    std::vector<std::string> remotes;
    // `remote-random-hostname` is given: OpenVPN puts a random label in front of each name.
    bool randomHostname = false;
    // The network and mask texts of each accepted `route` option, in order (the mask
    // "255.255.255.255" when the line gives none, as OpenVPN takes it).
    std::vector<std::pair<std::string, std::string>> routes;
    // The destinations of the accepted `route` and `route-ipv6` options that name their gateway
    // outside the tunnel (`net_gateway`, `net_gateway_ipv6` or an address), as "network/prefix"
    // texts, in order: the user's split tunnel.
    std::vector<std::string> outsideRoutes;
};

inline constexpr std::size_t kMostRefusals = 64;

// Reviews `configText`. Pure; any thread; never throws.
ConfigReview reviewConfig(const std::string& configText);

// The first refusal's option (or fixed text) of reviewConfig, the empty text when the
// configuration may be started. Pure; any thread; never throws.
std::string refusedOption(const std::string& configText);

// One line for the front end and the log: where, what and what to do, e.g.
// `Line 12: option "up" refused: remove it: ...`. Printable ASCII, no line end.
std::string describeRefusal(const Refusal& refusal);

// One line for the front end and the log on a left-out option, e.g.
// `Configuration line 4: option "user" left out: ...`. Printable ASCII, no line end.
std::string describeLeftOut(const LeftOut& leftOut);

// The text OpenVPN is started on for a configuration the gate accepted: the same options, each
// left-out option's line emptied (the line count stays), with a first line that makes OpenVPN
// ignore the Windows-only options when the review found one (and without a leading byte-order
// mark, which OpenVPN skips on the first line only).
std::string openVpnText(const std::string& configText, const ConfigReview& review);
