#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "api/AConfigFileWriter.h"

namespace ostrel {
namespace management {

// Writes the configuration file with POSIX calls: a fresh file of mode 0600 that follows no
// link. A written file keeps a descriptor open until it is removed or released, so that a newer
// file cannot reuse its inode and be taken for it.
//
// Threads: any; one process-wide mutex serialises replacing a file with checking and removing
// one, so a removal never takes a file written after its check.
class PosixConfigFileWriter : public api::AConfigFileWriter {
public:
    boost::shared_ptr<WrittenFile> write(const std::string& path, const std::string& text) override;
};

}  // namespace management
}  // namespace ostrel
