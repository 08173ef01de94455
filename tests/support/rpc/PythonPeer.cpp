/*
 * Runs the Python peer script with the build's interpreter and generated-code directory as its
 * first arguments: one-shot commands go through the shell and their output is split into lines,
 * while a long-lived server child prints its port first and its received calls after.
 */
#include "PythonPeer.h"

#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string peerCommand(const std::string& arguments) {
    return shellQuote(QUILLON_SYSTEM_PYTHON) + " " + shellQuote(QUILLON_RPC_PEER) + " " +
           shellQuote(QUILLON_RPC_GEN_PY) + " " + arguments;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, and a final newline adds no empty line.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> runPeer(const std::string& arguments) {
    std::string output;
    // A non-zero status throws with the whole output, so the peer's own message shows in the
    // failure.
    const int status = run(peerCommand(arguments), &output);
    if (status != 0) {
        throw std::runtime_error("the Python peer failed (" + std::to_string(status) + "):\n" +
                                 output);
    }
    return linesOf(output);
}

}  // namespace

std::vector<std::string> pythonDecode(const std::vector<std::string>& messages) {
    TempDir dir("rpcpeer");
    std::string input;
    for (const auto& hex : messages) {
        // One hex message per line, fed to the peer on standard input from a temporary file that
        // goes away with `dir`.
        input += hex + "\n";
    }
    writeFile(dir.file("messages"), input);
    return runPeer("decode < " + shellQuote(dir.file("messages")));
}

std::vector<std::string> pythonCallEveryMethod(const std::string& service, int port) {
    return runPeer("call " + shellQuote(service) + " " + std::to_string(port));
}

PythonServer::PythonServer(const std::string& service) {
    process.start({QUILLON_SYSTEM_PYTHON, QUILLON_RPC_PEER, QUILLON_RPC_GEN_PY, "serve", service},
                  dir.file("output"));
    if (!process.waitForOutput("\n", 10000)) {
        throw std::runtime_error("the Python server did not start: " + process.output());
    }
    const auto first = linesOf(process.output()).at(0);
    // The first line must read "port N"; "port 40123" gives 40123 from the text after its first
    // five characters.
    if (first.rfind("port ", 0) != 0) {
        throw std::runtime_error("the Python server said: " + process.output());
    }
    listenPort = std::stoi(first.substr(5));
}

std::vector<std::string> PythonServer::calls() const {
    auto lines = linesOf(process.output());
    // Drops the port line, which the constructor has already checked is there.
    lines.erase(lines.begin());
    return lines;
}

}  // namespace testsupport
