#pragma once

#include <string>
#include <vector>

namespace vanetest {

// A certificate authority and one server certificate it signs, made at test
// time and written as PEM files into a folder: ca.pem, server.pem, server.key.
// A second, unrelated authority (other-ca.pem) lets tests present a bundle the
// server's certificate does not chain to.
struct TestCertificates {
    std::string caFile;
    std::string otherCaFile;
    std::string certFile;
    std::string keyFile;
    // The server certificate's signature in the agent's pinning form:
    // lower-case hex byte pairs joined by ':'.
    std::string signature;

    // dnsNames go into the subject alternative names; IP literals among them as
    // addresses. Throws std::runtime_error when OpenSSL refuses a step.
    static TestCertificates make(const std::string &folder, const std::string &commonName,
                                 const std::vector<std::string> &dnsNames = {});
};

} // namespace vanetest
