#pragma once

// The logger both libraries compile: one process-wide object per library behind its ALogger
// interface, writing through log4cpp. Each library supplies a Traits type that says which
// log4cpp hierarchy it writes into and how the log file's directory is made.
//
// Traits:
//   static log4cpp::Category& root();
//   static log4cpp::Category& category(const std::string& name);
//   static bool makeDirectory(const std::string& path, std::string& directory);
//       sets `directory` to the text used in the console notice and returns whether the
//       file's directory exists (or was made) so that the file can be opened.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <iostream>
#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <map>
#include <mutex>
#include <string>

namespace ostrel {
namespace utility {

// The log file: close-on-exec (log4cpp opens its file without it: a program the host starts
// would inherit it), bounded and following a rotator. Before each line it compares the file at
// its path with the one it holds: when a rotator has renamed or removed it, the file is opened
// anew at the path; when the file has reached kMaxBytes it is renamed to NAME.1 (replacing an
// older NAME.1) and begun anew, so the log takes at most twice kMaxBytes; and it stops growing
// while its file system is nearly full (kFloorBytes).
class CloseOnExecFileAppender : public log4cpp::FileAppender {
public:
    static constexpr off_t kMaxBytes = 1024 * 1024;
    // No line is written while the file system has less than this left for users but root.
    static constexpr unsigned long long kFloorBytes = 1024 * 1024;

    CloseOnExecFileAppender(const std::string& name, const std::string& path, bool append,
                            mode_t mode)
        : log4cpp::FileAppender(name, path, append, mode) {
        markCloseOnExec();
    }

    bool reopen() override {
        const bool reopened = log4cpp::FileAppender::reopen();
        markCloseOnExec();
        return reopened;
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(fileMutex);
        struct stat held {};
        struct stat atPath {};
        const bool holding = _fd >= 0 && ::fstat(_fd, &held) == 0;
        if (!holding || ::stat(_fileName.c_str(), &atPath) != 0 || atPath.st_ino != held.st_ino ||
            atPath.st_dev != held.st_dev) {
            reopen();
        } else if (held.st_size >= kMaxBytes) {
            if (::rename(_fileName.c_str(), (_fileName + ".1").c_str()) == 0) {
                reopen();
            }
        }
        // Never the space the file system keeps for root, nor its last free space.
        struct statvfs space {};
        if (_fd >= 0 && ::fstatvfs(_fd, &space) == 0 &&
            static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < kFloorBytes) {
            return;
        }
        log4cpp::FileAppender::_append(event);
    }

private:
    void markCloseOnExec() {
        if (_fd >= 0) {
            ::fcntl(_fd, F_SETFD, FD_CLOEXEC);
        }
    }

    std::mutex fileMutex;
};

template <class Interface, class Traits>
class BasicLogger : public Interface {
public:
    typedef typename Interface::PriorityLevels PriorityLevels;

    BasicLogger() : appender(nullptr), initialised(false), name("root") {}

    // Configures the output once; later calls return at once. Takes no lock: the first call
    // must complete before another one starts.
    void init(PriorityLevels level, std::string path) override {
        if (initialised) {
            return;
        }
        log4cpp::Category& root = Traits::root();
        root.setPriority(convertToLog4Priority(level));

        std::string directory;
        const bool haveDirectory = Traits::makeDirectory(path, directory);

        log4cpp::Appender* made;
        if (haveDirectory) {
            made = new CloseOnExecFileAppender("default", path, true, 00644);
        } else {
            made = new log4cpp::OstreamAppender("console", &std::cout);
        }
        log4cpp::PatternLayout* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern("[%d] %p %c %x - %m%n");
        made->setLayout(layout);
        appender = made;
        root.addAppender(made);

        if (!haveDirectory) {
            std::string category = "root";
            std::string notice = "Cannot create a directory '" + directory +
                                 "'. Output will be redirected to the console";
            error(category, notice);
        }
        {
            std::lock_guard<std::mutex> lock(categoriesMutex());
            logCategories["root"] = &root;
        }
        initialised = true;
    }

    void info(std::string& category, std::string& message) override {
        write(category, log4cpp::Priority::INFO, message);
    }
    void debug(std::string& category, std::string& message) override {
        write(category, log4cpp::Priority::DEBUG, message);
    }
    void error(std::string& category, std::string& message) override {
        write(category, log4cpp::Priority::ERROR, message);
    }
    void error(std::string& category, std::string& message, int code) override {
        message += " " + std::to_string(code);
        write(category, log4cpp::Priority::ERROR, message);
    }

    static std::map<std::string, log4cpp::Category*> logCategories;

protected:
    static log4cpp::Priority::Value convertToLog4Priority(int level) {
        switch (level) {
            case 2:
                return log4cpp::Priority::DEBUG;
            case 1:
                return log4cpp::Priority::INFO;
            default:
                return log4cpp::Priority::ERROR;
        }
    }

    // Guards logCategories: new category names may arrive from several threads at once.
    static std::mutex& categoriesMutex() {
        static std::mutex mutex;
        return mutex;
    }

    bool checkCategoryExist(const std::string& category) {
        return logCategories.find(category) != logCategories.end();
    }

    void addSubCategory(const std::string& category) {
        logCategories[category] = &Traits::category(category);
    }

    void write(const std::string& category, log4cpp::Priority::Value priority,
               const std::string& message) {
        log4cpp::Category* target;
        {
            std::lock_guard<std::mutex> lock(categoriesMutex());
            if (!checkCategoryExist(category)) {
                addSubCategory(category);
            }
            target = logCategories[category];
        }
        target->getStream(priority) << message;
    }

    log4cpp::Appender* appender;
    bool initialised;
    std::string name;
};

template <class Interface, class Traits>
std::map<std::string, log4cpp::Category*> BasicLogger<Interface, Traits>::logCategories;

}  // namespace utility
}  // namespace ostrel
