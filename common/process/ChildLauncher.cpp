#include "ChildLauncher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace childprocess {

namespace {

// The spawn attributes and file actions, destroyed with the object.
class SpawnSetup {
public:
    SpawnSetup() {
        attributesError = ::posix_spawnattr_init(&attributes);
        actionsError = ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        if (attributesError == 0) {
            ::posix_spawnattr_destroy(&attributes);
        }
        if (actionsError == 0) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0, or the error number of the first step that failed.
    int prepare(int standardOutput) {
        if (attributesError != 0) {
            return attributesError;
        }
        if (actionsError != 0) {
            return actionsError;
        }
        // The child gets an empty signal mask: a parent may block its termination signals on
        // every thread but one that takes them, and the child's SIGTERM must still end it.
        sigset_t none;
        sigemptyset(&none);
        int error = ::posix_spawnattr_setsigmask(&attributes, &none);
        if (error == 0) {
            error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        }
        if (error == 0 && standardOutput != -1) {
            error = ::posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
        }
        // No descriptor of the parent above standard error lives on in the child, also none
        // opened without close-on-exec (a listening socket, a connection of the parent).
        if (error == 0) {
            error = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        }
        return error;
    }

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;

private:
    int attributesError;
    int actionsError;
};

}  // namespace

Launch launchChild(const std::string& program, const std::vector<std::string>& arguments,
                   int standardOutput) {
    Launch launch;
    if (arguments.empty()) {
        launch.error = EINVAL;
        launch.preparing = true;
        return launch;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    SpawnSetup setup;
    launch.error = setup.prepare(standardOutput);
    if (launch.error != 0) {
        launch.preparing = true;
        return launch;
    }
    pid_t child = -1;
    launch.error = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes,
                                 argv.data(), environ);
    if (launch.error != 0) {
        return launch;
    }
    // The child is not collected before the descriptor is open, so its id is still its own.
    launch.process = ProcessHandle::open(child);
    if (!launch.process.valid()) {
        launch.error = errno;
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return launch;
}

}  // namespace childprocess
