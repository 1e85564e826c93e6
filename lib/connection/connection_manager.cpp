#include "lib/connection/connection_manager.h"

#include <utility>

namespace {

const int kPlaintextChannels = 5;
const int kEncryptedChannels = 10;

} // namespace

ConnectionManager &ConnectionManager::getInstance() {
    static ConnectionManager manager;
    return manager;
}

void ConnectionManager::setConnectionInfo(const ConnectionInfo &connInfo,
                                          const ProxyInfo &proxyInfo) {
    Connection plaintext(connInfo, proxyInfo, false, kPlaintextChannels);
    Connection encrypted(connInfo, proxyInfo, true, kEncryptedChannels);
    replace(plaintext, encrypted);
}

void ConnectionManager::clearConnectionInfo() {
    Connection plaintext;
    Connection encrypted;
    replace(plaintext, encrypted);
    // Unlinked: a later link binds its own pin.
    m_mutex.Lock();
    m_boundSignature.clear();
    m_boundDigest.clear();
    m_mutex.UnLock();
}

void ConnectionManager::replace(Connection &plaintext, Connection &encrypted) {
    // The old links leave with the arguments, after the lock is released: the
    // last copy of an old pool waits in its destructor until every slot is back.
    m_mutex.Lock();
    std::swap(m_plaintext, plaintext);
    std::swap(m_encrypted, encrypted);
    m_mutex.UnLock();
}

Connection ConnectionManager::getPlaintextConnection() {
    m_mutex.Lock();
    Connection copy = m_plaintext;
    m_mutex.UnLock();
    return copy;
}

Connection ConnectionManager::getEncryptedConnection() {
    m_mutex.Lock();
    Connection copy = m_encrypted;
    m_mutex.UnLock();
    return copy;
}

int ConnectionManager::getConnectionInfo(ConnectionInfo &connInfo, ProxyInfo &proxyInfo) {
    m_mutex.Lock();
    connInfo = m_encrypted.getConnectionInfo();
    proxyInfo = m_encrypted.getProxyInfo();
    m_mutex.UnLock();
    return 0;
}

void ConnectionManager::learnCertificateDigest(const std::string &signature,
                                               const std::string &digest) {
    m_mutex.Lock();
    for (Connection *link : {&m_plaintext, &m_encrypted}) {
        link->learnCertificateDigest(signature, digest);
    }
    m_mutex.UnLock();
}

std::string ConnectionManager::bindPinnedCertificate(const std::string &signature,
                                                     const std::string &digest) {
    if (signature.empty() || digest.empty()) {
        return "";
    }
    m_mutex.Lock();
    // Links copied before the digest was bound still hold the bare pin: the
    // binding is looked up here, never taken from the copy.
    const ConnectionInfo &current = m_encrypted.getConnectionInfo();
    std::string bound;
    if (current.ssl_signature == signature && !current.ssl_certificate_sha256.empty()) {
        bound = current.ssl_certificate_sha256;
    } else if (m_boundSignature == signature && !m_boundDigest.empty()) {
        bound = m_boundDigest;
    } else {
        bound = digest;
        m_boundSignature = signature;
        m_boundDigest = digest;
        for (Connection *link : {&m_plaintext, &m_encrypted}) {
            link->learnCertificateDigest(signature, digest);
        }
        if (m_pinStore) {
            m_pinStore(signature, digest);
        }
    }
    m_mutex.UnLock();
    return bound;
}

void ConnectionManager::setPinStore(PinStore store) {
    m_mutex.Lock();
    m_pinStore = std::move(store);
    m_mutex.UnLock();
}
