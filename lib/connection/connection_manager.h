#pragma once

#include "lib/connection/connection.h"
#include "pipeline/std/mutex_lock_wrapper.h"

// The daemon's two links to its backup server, built from the stored link
// settings: a plain one (5 channels) and an encrypted one (10 channels). Both
// are empty until the first setConnectionInfo. Callers take copies; a request
// that holds a copy keeps the old link when the settings change under it.
class ConnectionManager {
public:
    static ConnectionManager &getInstance();

    // Replaces both links by new ones with new pools.
    void setConnectionInfo(const ConnectionInfo &connInfo, const ProxyInfo &proxyInfo);
    // Replaces both links by empty ones.
    void clearConnectionInfo();
    Connection getPlaintextConnection();
    Connection getEncryptedConnection();
    // The configured infos of the encrypted link (defaults when empty); 0.
    int getConnectionInfo(ConnectionInfo &connInfo, ProxyInfo &proxyInfo);
    // A pin of the signature text alone gains the digest of the certificate
    // that matched it, for every later request on both links (whoever stores
    // the link settings reads it back with getConnectionInfo). Nothing
    // changes when the links pin another signature or already hold a digest.
    void learnCertificateDigest(const std::string &signature, const std::string &digest);

private:
    ConnectionManager() = default;
    void replace(Connection &plaintext, Connection &encrypted);

    MutexLockWrapper m_mutex;
    Connection m_plaintext;
    Connection m_encrypted;
};
