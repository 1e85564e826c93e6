#include "platform/mac/power_conf.h"

#include "core/lib/log/logger.h"
#include "macsim/power_assertion.h"

namespace {

const char kComponent[] = "default_component";
const char kAssertionName[] = "com.norvane.halcyra-agent-daemon";

} // namespace

uint32_t PowerConf::m_assertionId = 0;

void PowerConf::setPowerState(const bool &) {
    VANE_LOG(DEBUG, kComponent, "Mac does not support power conf.");
}

int PowerConf::keepAwakeDuringNetowrking(const bool &on) {
    if (on) {
        // Overwriting the id of a held assertion would keep the Mac awake for
        // the rest of the daemon's life: let it go first.
        if (m_assertionId != 0) {
            if (IOPMAssertionRelease(m_assertionId) != kIOReturnSuccess) {
                VANE_LOG(WARNING, kComponent, "fail to release assertion NetworkClientActive");
            }
            m_assertionId = 0;
        }
        IOPMAssertionID id = 0;
        if (IOPMAssertionCreateWithName(kIOPMAssertNetworkClientActive, kIOPMAssertionLevelOn,
                                        kAssertionName, &id) != kIOReturnSuccess) {
            VANE_LOG(WARNING, kComponent, "fail to create assertion NetworkClientActive");
            return -1;
        }
        m_assertionId = id;
        VANE_LOG(INFO, kComponent, "create assertion NetworkClientActive success");
        return 0;
    }
    if (m_assertionId == 0)
        return 0;
    if (IOPMAssertionRelease(m_assertionId) != kIOReturnSuccess) {
        // The id is kept, so the next call tries again.
        VANE_LOG(WARNING, kComponent, "fail to release assertion NetworkClientActive");
        return -1;
    }
    m_assertionId = 0;
    return 0;
}
