#include "ConfigCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

namespace {

const std::set<std::string>& refusedNames() {
    static const std::set<std::string> names{
        // Run a program.
        "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify", "tls-crypt-v2-verify",
        "auth-user-pass-verify", "client-connect", "client-disconnect", "learn-address", "iproute",
        // Load code.
        "plugin", "engine", "providers", "pkcs11-providers",
        // Read another configuration, move the process, write files.
        "config", "cd", "chroot", "log", "log-append", "status", "writepid", "daemon",
        "tls-export-cert", "replay-persist", "ifconfig-pool-persist", "genkey"};
    return names;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The words of one configuration line, up to a comment.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        if (word[0] == '#' || word[0] == ';') {
            break;
        }
        result.push_back(word);
    }
    return result;
}

std::string optionName(std::string word) {
    word = lower(word);
    const auto start = word.find_first_not_of('-');
    return start == std::string::npos ? std::string() : word.substr(start);
}

// The refused name `words` sets, or empty.
std::string refusedIn(const std::vector<std::string>& line) {
    if (line.empty()) {
        return {};
    }
    size_t at = 0;
    std::string name = optionName(line[0]);
    // "setenv opt NAME ..." applies NAME when OpenVPN knows it.
    if (name == "setenv" && line.size() > 2 && lower(line[1]) == "opt") {
        at = 2;
        name = optionName(line[2]);
    }
    if (name.rfind("management", 0) == 0 || refusedNames().count(name) != 0) {
        return name;
    }
    if (name == "script-security") {
        const std::string level = line.size() > at + 1 ? line[at + 1] : "";
        char* end = nullptr;
        const long value = std::strtol(level.c_str(), &end, 10);
        if (level.empty() || *end != '\0' || value > 1) {
            return name;
        }
    }
    return {};
}

}  // namespace

std::string refusedOption(const std::string& configText) {
    try {
        std::istringstream in(configText);
        std::string block;  // the inline block being read, empty outside one
        for (std::string line; std::getline(in, line);) {
            const auto first = line.find_first_not_of(" \t\r");
            const auto last = line.find_last_not_of(" \t\r");
            const std::string trimmed =
                first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
            if (trimmed.size() > 2 && trimmed.front() == '<' && trimmed.back() == '>') {
                const std::string tag = lower(trimmed.substr(1, trimmed.size() - 2));
                if (tag[0] == '/') {
                    if (tag.substr(1) == block) {
                        block.clear();
                    }
                    continue;
                }
                if (block.empty()) {
                    const std::string name = refusedIn({tag});
                    if (!name.empty()) {
                        return name;
                    }
                    block = tag;
                    continue;
                }
            }
            if (!block.empty() && block != "connection") {
                continue;
            }
            const std::string name = refusedIn(words(trimmed));
            if (!name.empty()) {
                return name;
            }
        }
        return {};
    } catch (...) {
        // A configuration that cannot even be read is not started.
        return "unreadable configuration";
    }
}
