#pragma once

#include <string>
#include <vector>

// Tagged editing of the resolver file and the file helpers under it.
// Threading: any thread, no lock; edits of one file must not overlap (each reads the whole file
// and then replaces it). Every function blocks on the file system calls it makes.

// Puts "nameserver <value>" lines tagged with `owner` and `id` at the top of the file at `path`
// (those it does not already hold) and comments out every other active line with a tag.
// False, with an error line and the file unchanged, when the caller is not root, the file is not
// accessible, a value is not a numeric IP address or the file cannot be read or replaced.
bool setCustomInfo(const std::string& path, std::string owner, std::string id,
                   std::vector<std::string> values);

// Drops the lines that setCustomInfo added for `owner` and `id` and restores the lines it
// commented out. False as setCustomInfo (apart from the values), the file then unchanged.
bool removeCustomInfo(const std::string& path, std::string owner, std::string id);

// True when the real user is root and the file exists with the owner's read and write bits;
// else false with the reason in `error` (replaced). `error` is untouched on true.
bool isFileAccessible(const std::string& path, std::string& error);

// 2 x `count` lowercase hexadecimal characters from the random device.
std::string generate_hex(unsigned int count);

// One value in 0..255 from a generator seeded anew from "/dev/urandom".
int random_char();

// True when `text` is exactly a numeric IPv4 or IPv6 address, nothing around it.
bool isNumericAddress(const std::string& text);

// The whole content of the file at `path` (links followed) into `content`; false with the
// reason in `error` when it cannot be opened or read to its end.
bool readWholeFile(const std::string& path, std::string& content, std::string& error);

// Replaces the content of the file at `path` with `content`, durably (durable::replaceFile). A link
// at `path` is followed, so the link stays and its target changes; an existing file's mode and
// owner are kept, a new file gets mode 0666 less the process's creation mask. False with the reason
// in `error`, and the file untouched, when any step fails.
bool replaceFileContent(const std::string& path, const std::string& content, std::string& error);
