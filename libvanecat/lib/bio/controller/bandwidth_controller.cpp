/*
 * Paces transfers to the byte rates of a BandwidthConfig. Before a transfer the size is capped at
 * one second's worth of the limit. After it, the controller sleeps until the bytes have taken at
 * least size / rate seconds since the timer last started, then restarts the timer. With a limit of
 * 0 or no config, both steps are skipped.
 */
#include "libvanecat/lib/bio/controller/bandwidth_controller.h"

#include "libvanecat/lib/utils/elapsed_timer.h"
#include "macsim/clock.h"

#include <algorithm>
#include <chrono>

namespace cat {

// Returns the microseconds still owed: the time the bytes should take at the rate minus the time
// already passed, never negative and capped at one second. Example: 100000 bytes at 50000 per
// second are due 2000000 µs, and with 300000 elapsed the result of 1700000 is capped to 1000000.
unsigned long long sleepTimeEstimate(unsigned long bytes, unsigned long long bytesPerSecond,
                                     unsigned long long elapsedMicroseconds) {
    if (bytesPerSecond == 0) {
        return 0;
    }
    const unsigned long long due =
        static_cast<unsigned long long>(bytes) * 1000000ULL / bytesPerSecond;
    return std::min(std::max(due, elapsedMicroseconds) - elapsedMicroseconds, 1000000ULL);
}

BandwidthController::BandwidthController() : m_timer(new ElapsedTimer) {}

BandwidthController::~BandwidthController() {
    delete m_timer;
}

void BandwidthController::setBandwidthConfig(BandwidthConfig *config) {
    m_config = config;
    // Pacing is measured from the moment a config is set.
    m_timer->start();
}

void BandwidthController::restartPacing() {
    m_timer->start();
}

unsigned long BandwidthController::controlReadSize(unsigned long size) {
    if (m_config != nullptr) {
        unsigned long limit = m_config->getReadBytesPerSecond();
        // One transfer moves at most one second's worth of the limit.
        if (limit != 0 && limit < size) {
            return limit;
        }
    }
    return size;
}

unsigned long BandwidthController::controlWriteSize(unsigned long size) {
    if (m_config != nullptr) {
        unsigned long limit = m_config->getWriteBytesPerSecond();
        if (limit != 0 && limit < size) {
            return limit;
        }
    }
    return size;
}

void BandwidthController::pace(unsigned long size, unsigned long limit) {
    unsigned long long sleep = sleepTimeEstimate(size, limit, m_timer->usElapsed());
    if (sleep != 0) {
        macsim::sleepFor(std::chrono::microseconds(sleep));
    }
}

void BandwidthController::handleAfterRead(unsigned long size) {
    if (m_config == nullptr) {
        return;
    }
    unsigned long limit = m_config->getReadBytesPerSecond();
    if (limit == 0) {
        return;
    }
    pace(size, limit);
    m_config->returnReadSpeed();
    // The timer restarts after the sleep, so the next transfer's pace is measured from here.
    m_timer->start();
}

void BandwidthController::handleAfterWrite(unsigned long size) {
    if (m_config == nullptr) {
        return;
    }
    unsigned long limit = m_config->getWriteBytesPerSecond();
    if (limit == 0) {
        return;
    }
    pace(size, limit);
    m_config->returnWriteSpeed();
    m_timer->start();
}

} // namespace cat
