#include "platform/mac/power_conf.h"

#include "core/lib/log/logger.h"
#include "macsim/power_assertion.h"

namespace {

const char kComponent[] = "default_component";
const char kAssertionName[] = "com.norvane.halcyra-agent-daemon";

} // namespace

uint32_t PowerConf::m_assertionId = 0;

void PowerConf::setPowerState(const bool &) {
    Logger::LogMsg(7, kComponent, "[DEBUG] %s (%d): Mac does not support power conf.\n", __FILE__,
                   __LINE__);
}

int PowerConf::keepAwakeDuringNetowrking(const bool &on) {
    if (on) {
        // Overwriting the id of a held assertion would keep the Mac awake for
        // the rest of the daemon's life: let it go first.
        if (m_assertionId != 0) {
            if (IOPMAssertionRelease(m_assertionId) != kIOReturnSuccess) {
                Logger::LogMsg(4, kComponent,
                               "[WARNING] %s (%d): fail to release assertion NetworkClientActive\n",
                               __FILE__, __LINE__);
            }
            m_assertionId = 0;
        }
        IOPMAssertionID id = 0;
        if (IOPMAssertionCreateWithName(kIOPMAssertNetworkClientActive, kIOPMAssertionLevelOn,
                                        kAssertionName, &id) != kIOReturnSuccess) {
            Logger::LogMsg(4, kComponent,
                           "[WARNING] %s (%d): fail to create assertion NetworkClientActive\n",
                           __FILE__, __LINE__);
            return -1;
        }
        m_assertionId = id;
        Logger::LogMsg(6, kComponent,
                       "[INFO] %s (%d): create assertion NetworkClientActive success\n", __FILE__,
                       __LINE__);
        return 0;
    }
    if (m_assertionId == 0)
        return 0;
    if (IOPMAssertionRelease(m_assertionId) != kIOReturnSuccess) {
        // The id is kept, so the next call tries again.
        Logger::LogMsg(4, kComponent,
                       "[WARNING] %s (%d): fail to release assertion NetworkClientActive\n",
                       __FILE__, __LINE__);
        return -1;
    }
    m_assertionId = 0;
    return 0;
}
