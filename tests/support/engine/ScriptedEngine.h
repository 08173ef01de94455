#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/AManager.h"

namespace testsupport {

// An engine that does nothing on its own: it writes every call made on it to a journal and
// raises on its subscribers whatever a test commands, so a host of the engine (the daemon) can
// be driven through any event with any detail, in any order.
//
// Both files live in `directory`: the test makes the pipe "engine-commands" and writes one
// command per line into it; the engine appends one line per call and per finished command to
// "engine-journal". Commands:
//   event KIND [DETAIL]   the state change KIND (any number, also out of the enum's range) with
//                         DETAIL, the rest of the line after one space (empty when there is none)
//   null KIND             the state change KIND with a null detail
//   traffic IN OUT        the traffic counters
//   log TEXT              one OpenVPN output line, TEXT followed by "\r\n"
//   spawn COMMAND         COMMAND on a fresh thread, as the real engine raises each notification
//   remote HOST,PORT,PROTO  OpenVPN's question about the server it is about to try, put to the
//                         remote-query handler; its answer goes to the journal as "remote-answer
//                         ACCEPT", "remote-answer SKIP" or "remote-answer MOD HOST PORT"
//                         ("remote-answer ACCEPT" also without a handler, or when it throws)
// The N-th command line (from 1) adds "done N" to the journal once its subscribers have
// returned. Journal lines for calls: "start workDir=W openVpnPath=P isConfigRouting=0|1
// caCertName=C configBytes=N isRemoteQueried=0|1", "connect USER", "disconnect", "stop",
// "reAuthorize USER", "command TEXT". id() is 0 until the first start and after a stop, while
// "started" the pid in the file "engine-pid" of `directory` when the test wrote one there (a
// process of its own that plays OpenVPN, holding the tunnel device open), else 4194304.
class ScriptedEngine : public ostrel::api::AManager {
public:
    explicit ScriptedEngine(std::string directory);
    ~ScriptedEngine() override;
    ScriptedEngine(const ScriptedEngine&) = delete;
    ScriptedEngine& operator=(const ScriptedEngine&) = delete;

    static const char* commandsName() { return "engine-commands"; }
    static const char* journalName() { return "engine-journal"; }
    static const char* pidName() { return "engine-pid"; }

    void start(StartArguments& arguments) override;
    void stop() override;
    void connect(std::string userName, std::string password) override;
    void disconnect() override;
    void reAuthorize(std::string userName, std::string password) override;
    int id() override;
    void pushOpenVpnCommand(std::string command) override;
    ostrel::api::ACommandReceiver* getCommandReceiver() override { return receiver.get(); }
    void setCommandReceiver(boost::shared_ptr<ostrel::api::ACommandReceiver> r) override {
        receiver = r;
    }
    void* subscribeOnTrafficStats(const ostrel::api::TrafficStatsCallback& callback) override;
    void* subscribeOnStateChanges(const ostrel::api::StateChangesCallback& callback) override;
    boost::signals2::connection subscribeOnLogStreaming(
        const ostrel::api::LogStreamingCallback& callback) override;
    void wait() override {}
    void setRemoteQueryHandler(const ostrel::api::RemoteQueryCallback& handler) override;

private:
    void readCommands();
    void perform(const std::string& command);
    // Puts the query "HOST,PORT,PROTO" to the remote-query handler and journals its answer.
    void answerRemote(const std::string& fields);
    void record(const std::string& line);

    std::string directory;
    int commands = -1;
    int journal = -1;
    std::mutex mutex;
    std::vector<ostrel::api::TrafficStatsCallback> trafficSubscribers;
    std::vector<ostrel::api::StateChangesCallback> stateSubscribers;
    ostrel::api::RemoteQueryCallback remoteHandler;
    boost::signals2::signal<void(const char*)> logSignal;
    boost::shared_ptr<ostrel::api::ACommandReceiver> receiver;
    int processId = 0;
    std::thread reader;
};

}  // namespace testsupport
