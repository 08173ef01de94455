#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

namespace ostrel {
namespace api {

// Writes the temporary OpenVPN configuration file of a start and removes it later.
class AConfigFileWriter {
public:
    // The file one write made. Releasing it without `remove` leaves the file where it is.
    class WrittenFile {
    public:
        virtual ~WrittenFile() {}

        // Any thread, once: removes the file unless a later write has replaced it; a file
        // already gone is no error. Throws std::runtime_error naming the file and the cause.
        virtual void remove() = 0;
    };

    virtual ~AConfigFileWriter() {}

    // Caller's thread; blocks for the write. Writes `text` byte for byte to a fresh file at
    // `path`, replacing what is there. Throws std::runtime_error naming the file and the cause.
    virtual boost::shared_ptr<WrittenFile> write(const std::string& path,
                                                 const std::string& text) = 0;
};

}  // namespace api
}  // namespace ostrel
