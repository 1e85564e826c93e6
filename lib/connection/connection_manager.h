#pragma once

#include "lib/connection/connection.h"
#include "pipeline/std/mutex_lock_wrapper.h"

#include <functional>
#include <string>

// The daemon's two links to its backup server, built from the stored link
// settings: a plain one (5 channels) and an encrypted one (10 channels). Both
// are empty until the first setConnectionInfo. Callers take copies; a request
// that holds a copy keeps the old link when the settings change under it.
class ConnectionManager {
public:
    static ConnectionManager &getInstance();

    // Replaces both links by new ones with new pools.
    void setConnectionInfo(const ConnectionInfo &connInfo, const ProxyInfo &proxyInfo);
    // Replaces both links by empty ones and forgets a pin's binding.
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
    // For a pin of the signature text alone (an older release's): the digest
    // that pin is bound to from now on. The first certificate to match it
    // binds it; its digest is learned by both links and handed to the pin
    // store at once, and every later call for that signature, from any copy
    // of a link, gets that same digest back. Empty when `digest` is.
    std::string bindPinnedCertificate(const std::string &signature, const std::string &digest);
    // Keeps a digest bound to a pin where it outlives the process (the
    // daemon's database); called under the manager's lock, so it must not
    // call back into the manager.
    using PinStore = std::function<void(const std::string &signature, const std::string &digest)>;
    void setPinStore(PinStore store);

private:
    ConnectionManager() = default;
    void replace(Connection &plaintext, Connection &encrypted);

    MutexLockWrapper m_mutex;
    Connection m_plaintext;
    Connection m_encrypted;
    // The one digest bound to an older pin in this process.
    std::string m_boundSignature;
    std::string m_boundDigest;
    PinStore m_pinStore;
};
