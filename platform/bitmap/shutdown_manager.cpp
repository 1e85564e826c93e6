/*
 * Returns one function-local static instance built on first call; the other three operations do
 * nothing.
 */
#include "platform/bitmap/shutdown_manager.h"

ShutdownManager &ShutdownManager::getInstance() {
    static ShutdownManager instance;
    return instance;
}

void ShutdownManager::setShutdownStatus(ShutdownStatus) {}

void ShutdownManager::pushShutdown() {}

void ShutdownManager::shutdown() {}
