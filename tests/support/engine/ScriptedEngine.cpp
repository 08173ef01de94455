/*
 * Implements the scripted engine. A reader thread started by the constructor reads lines from the
 * command pipe, runs each through perform, and appends "done N" to the journal, while each call
 * made on the engine appends its own line. The subscriber lists, the remote-query handler and the
 * process id share one mutex. perform and answerRemote copy what they need under the lock and call
 * it without the lock, so a callback may subscribe or ask id() without deadlock. The destructor
 * stops the reader by writing the quit line into the same pipe.
 */
#include "ScriptedEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

const int kRunningId = 4194304;  // above any pid the kernel hands out by default
const char* const kQuit = "\x01quit\n";

}  // namespace

ScriptedEngine::ScriptedEngine(std::string dir) : directory(std::move(dir)) {
    const std::string journalPath = directory + "/" + journalName();
    // With O_APPEND each write lands at the current end, so the reader and spawned threads writing
    // lines at the same time do not overwrite one another.
    journal = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Read and write: opening does not wait for the test, and the pipe never reads as ended.
    const std::string commandsPath = directory + "/" + commandsName();
    commands = ::open(commandsPath.c_str(), O_RDWR | O_CLOEXEC);
    if (journal < 0 || commands < 0) {
        throw std::runtime_error("the scripted engine has no " + commandsPath + " or journal");
    }
    // Started last, once both descriptors are open; a throw above leaves no thread to join.
    reader = std::thread(&ScriptedEngine::readCommands, this);
}

ScriptedEngine::~ScriptedEngine() {
    // The engine holds the pipe's write end itself, so the quit line lands behind any commands
    // still queued and the reader returns when it reaches it; 6 is the length of kQuit.
    if (::write(commands, kQuit, 6) == 6) {
        reader.join();
    } else {
        reader.detach();
    }
    ::close(commands);
    ::close(journal);
}

void ScriptedEngine::record(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(journal, text.data(), text.size()) < 0) {
        // The test sees the missing line.
    }
}

void ScriptedEngine::readCommands() {
    // Holds a partial line across reads: reading "event 3 a\nev" performs "event 3 a" and keeps
    // "ev" for the next read.
    std::string pending;
    long ordinal = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(commands, buffer, sizeof buffer);
        // Ends on a read error; end of file does not come while this object keeps its own write
        // end open.
        if (got <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Checked before numbering, so the quit line gets no done line.
            if (line == "\x01quit") {
                return;
            }
            // Numbers are taken on the reader thread in line order, so a spawned command keeps its
            // line's number even when its done line is journaled after a later one.
            const std::string done = "done " + std::to_string(++ordinal);
            if (line.rfind("spawn ", 0) == 0) {
                std::thread([this, line, done] {
                    perform(line.substr(6));
                    record(done);
                }).detach();
            } else {
                // Run inline: the reader takes no further line until the subscribers have
                // returned.
                perform(line);
                record(done);
            }
        }
    }
}

void ScriptedEngine::setRemoteQueryHandler(const ostrel::api::RemoteQueryCallback& handler) {
    std::lock_guard<std::mutex> lock(mutex);
    remoteHandler = handler;
}

void ScriptedEngine::answerRemote(const std::string& fields) {
    ostrel::api::RemoteQueryCallback handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = remoteHandler;
    }
    // As OpenVPN writes it: only the last two commas are its own.
    const std::size_t last = fields.rfind(',');
    // For "a,b,1194,udp", last is 8 and middle is 3, giving host "a,b", port "1194" and protocol
    // "udp"; with last at 0 the search from last - 1 would wrap around, so a sole leading comma
    // yields no middle.
    const std::size_t middle =
        last == std::string::npos || last == 0 ? std::string::npos : fields.rfind(',', last - 1);
    ostrel::api::RemoteQuery query;
    // With fewer than two usable commas the handler gets a default-constructed query.
    if (middle != std::string::npos) {
        query = {fields.substr(0, middle), fields.substr(middle + 1, last - middle - 1),
                 fields.substr(last + 1)};
    }
    ostrel::api::RemoteAnswer answer;
    try {
        if (handler) {
            answer = handler(query);
        }
    } catch (...) {
        answer = ostrel::api::RemoteAnswer::accept();
    }
    switch (answer.action) {
        case ostrel::api::RemoteAnswer::Action::Accept:
            record("remote-answer ACCEPT");
            break;
        case ostrel::api::RemoteAnswer::Action::Skip:
            record("remote-answer SKIP");
            break;
        case ostrel::api::RemoteAnswer::Action::Modify:
            record("remote-answer MOD " + answer.host + " " + answer.port);
            break;
    }
}

void ScriptedEngine::perform(const std::string& command) {
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    std::vector<ostrel::api::TrafficStatsCallback> traffic;
    std::vector<ostrel::api::StateChangesCallback> states;
    {
        std::lock_guard<std::mutex> lock(mutex);
        traffic = trafficSubscribers;
        states = stateSubscribers;
    }
    if (verb == "event" || verb == "null") {
        int kind = 0;
        words >> kind;
        // The detail: what follows "event KIND " (one space), nothing when the line ends.
        const std::size_t space = command.find(' ', verb.size() + 1);
        const std::string detail = space == std::string::npos ? "" : command.substr(space + 1);
        for (const auto& subscriber : states) {
            subscriber(static_cast<ostrel::api::ENotificationTypes>(kind),
                       verb == "null" ? nullptr : detail.c_str());
        }
    } else if (verb == "traffic") {
        int in = 0;
        int out = 0;
        words >> in >> out;
        for (const auto& subscriber : traffic) {
            subscriber(in, out);
        }
    } else if (verb == "remote") {
        // Skips "remote "; a bare "remote" passes an empty field string, and so a default query.
        answerRemote(command.size() > 7 ? command.substr(7) : "");
    } else if (verb == "log") {
        const std::string line = command.size() > 4 ? command.substr(4) + "\r\n" : "\r\n";
        logSignal(line.c_str());
    } else {
        // An unknown verb is journaled and still numbered, so its done line follows.
        record("unknown command " + command);
    }
}

void ScriptedEngine::start(StartArguments& arguments) {
    // The process the test plays OpenVPN with, when it names one.
    std::ifstream named(directory + "/" + pidName());
    int pid = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The pid file is read at every start; a missing, unreadable or non-positive pid gives
        // kRunningId.
        processId = named >> pid && pid > 0 ? pid : kRunningId;
    }
    // Only the size of the config text is journaled, and the passwords given to connect and
    // reAuthorize never are.
    record("start workDir=" + arguments.workDir + " openVpnPath=" + arguments.openVpnPath +
           " isConfigRouting=" + (arguments.isConfigRouting ? "1" : "0") + " caCertName=" +
           arguments.caCertName + " configBytes=" + std::to_string(arguments.configText.size()) +
           " isRemoteQueried=" + (arguments.isRemoteQueried ? "1" : "0"));
}

void ScriptedEngine::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        processId = 0;
    }
    record("stop");
}

void ScriptedEngine::connect(std::string userName, std::string) { record("connect " + userName); }

void ScriptedEngine::disconnect() { record("disconnect"); }

void ScriptedEngine::reAuthorize(std::string userName, std::string) {
    record("reAuthorize " + userName);
}

int ScriptedEngine::id() {
    std::lock_guard<std::mutex> lock(mutex);
    return processId;
}

void ScriptedEngine::pushOpenVpnCommand(std::string command) { record("command " + command); }

void* ScriptedEngine::subscribeOnTrafficStats(const ostrel::api::TrafficStatsCallback& callback) {
    std::lock_guard<std::mutex> lock(mutex);
    trafficSubscribers.push_back(callback);
    return this;
}

void* ScriptedEngine::subscribeOnStateChanges(const ostrel::api::StateChangesCallback& callback) {
    std::lock_guard<std::mutex> lock(mutex);
    stateSubscribers.push_back(callback);
    return this;
}

boost::signals2::connection ScriptedEngine::subscribeOnLogStreaming(
    const ostrel::api::LogStreamingCallback& callback) {
    return logSignal.connect(callback);
}

}  // namespace testsupport
