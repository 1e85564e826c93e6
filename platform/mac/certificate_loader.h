#pragma once

#include <string>

// Exports the Mac's trusted root certificates into the CA bundle file that
// the server link verifies against.
class CertificateLoader {
public:
    explicit CertificateLoader(const std::string &path);

    // Rewrites the bundle from the keychains: the export command's exit
    // status, 0 on success.
    int syncNow();

private:
    std::string m_path;
};
