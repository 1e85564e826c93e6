#include "platform/mac/certificate_loader.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/mac-utils/shell_quote.h"
#include "macsim/host_root.h"
#include "platform/mac/cmd_runner.h"

CertificateLoader::CertificateLoader(const std::string &path) : m_path(path) {}

int CertificateLoader::syncNow() {
    if (IsFileExist(m_path) && FSRemove(m_path) != 0) {
        VANE_LOG(ERROR, "default_component", "failed to remove old certs.pem");
    }
    // The output path is quoted as one shell word, so no character of it
    // (a quote included) can change what the line does.
    std::string command = "security find-certificate -a -p ";
    command += shell::quote(
                   macsim::hostPath("/System/Library/Keychains/SystemRootCertificates.keychain")) +
               " ";
    command += shell::quote(macsim::hostPath("/Library/Keychains/System.keychain")) + " ";
    command += "~/Library/Keychains/login.keychain-db ";
    command += "> " + shell::quote(m_path);

    CmdRunner runner;
    ExecuteResult result = runner.executeCmd(command, 1, 0, true, true);
    return result.exitCode;
}
