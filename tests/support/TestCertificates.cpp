/*
 * Builds a short-lived certificate authority by running the openssl command through a shell. The
 * constructor makes a self-signed P-256 CA under dir/pki, then issue() has that CA sign a server
 * and a client certificate that differ only in extended key usage. Each step is one chained shell
 * command; a failure throws std::runtime_error carrying the command's output. inlineClientBlocks()
 * reads the finished files back so they can be embedded in an OpenVPN client configuration.
 */
#include "TestCertificates.h"

#include <stdexcept>

namespace testsupport {

namespace {

void issue(const std::string& dir, const std::string& name, const std::string& usage,
           const std::string& caFile, const std::string& caKey) {
    const std::string base = dir + "/" + name;
    // The chain makes a key and CSR, writes an extension file marking a non-CA leaf with the given
    // extendedKeyUsage, then signs the CSR with the CA; && stops at the first failing step. For
    // name "server" it leaves server.key, server.csr, server.ext and server.crt.
    const std::string command =
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        shellQuote(base + ".key") + " -out " + shellQuote(base + ".csr") + " -subj /CN=" + name +
        " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyAgreement\\n"
        "extendedKeyUsage=" +
        usage + "\\n' > " + shellQuote(base + ".ext") + " && openssl x509 -req -in " +
        shellQuote(base + ".csr") + " -CA " + shellQuote(caFile) + " -CAkey " + shellQuote(caKey) +
        " -CAcreateserial -days 2 -out " + shellQuote(base + ".crt") + " -extfile " +
        shellQuote(base + ".ext");
    std::string output;
    if (run(command, &output) != 0) {
        throw std::runtime_error("cannot issue the test certificate " + name + ": " + output);
    }
}

}  // namespace

TestCertificates::TestCertificates(const TempDir& dir) {
    const std::string folder = dir.file("pki");
    const std::string caKey = folder + "/ca.key";
    caFile = folder + "/ca.crt";
    std::string output;
    if (run("mkdir -p " + shellQuote(folder) +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                " -days 2 -subj /CN=test-ca -keyout " +
                shellQuote(caKey) + " -out " + shellQuote(caFile),
            &output) != 0) {
        throw std::runtime_error("cannot make the test CA: " + output);
    }
    // serverAuth and clientAuth match the side that presents each certificate; both are signed by
    // the CA made just above, so this order is required.
    issue(folder, "server", "serverAuth", caFile, caKey);
    issue(folder, "client", "clientAuth", caFile, caKey);
    serverCertFile = folder + "/server.crt";
    serverKeyFile = folder + "/server.key";
    clientCertFile = folder + "/client.crt";
    clientKeyFile = folder + "/client.key";
}

// File contents go verbatim between the tags, with no separator added before each closing tag.
std::string TestCertificates::inlineClientBlocks() const {
    return "<ca>\n" + readFile(caFile) + "</ca>\n<cert>\n" + readFile(clientCertFile) +
           "</cert>\n<key>\n" + readFile(clientKeyFile) + "</key>\n";
}

}  // namespace testsupport
