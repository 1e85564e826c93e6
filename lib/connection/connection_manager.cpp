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
