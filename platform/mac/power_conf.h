#pragma once

#include <cstdint>

// Keeps the Mac awake while a backup talks to the server.
class PowerConf {
public:
    PowerConf() = delete;

    // The Mac has no power configuration to change: only logged.
    static void setPowerState(const bool &on);
    // On: holds one "NetworkClientActive" assertion (an older one is released
    // first). Off: releases it. 0 or -1.
    static int keepAwakeDuringNetowrking(const bool &on);

private:
    // 0 while no assertion is held.
    static uint32_t m_assertionId;
};
