#pragma once

#include <string>

// Checks a downloaded agent installer before anything of it runs: its SHA-256
// against the digest the server sent over the verified link, and a detached
// signature over its bytes against the public key shipped with the agent.
class UpdatePackageVerifier {
public:
    // The public key file (PEM) inside the daemon's bundle.
    static std::string publicKeyPath();

    // 0 when the file has that digest (lowercase or uppercase hex) and the
    // signature verifies under the key; -1 otherwise, with the reason in `why`.
    static int verify(const std::string &file, const std::string &sha256Hex,
                      const std::string &signature, const std::string &publicKeyFile,
                      std::string &why);

    // Lowercase hex SHA-256 of the whole file: 0, or -1 when it cannot be read.
    static int sha256File(const std::string &file, std::string &hex);

    UpdatePackageVerifier() = delete;
};
