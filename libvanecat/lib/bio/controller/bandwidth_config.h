#pragma once

namespace cat {

// Source of the rate limits of a BandwidthController; 0 means no limit.
class BandwidthConfig {
public:
    virtual ~BandwidthConfig() = default;
    virtual unsigned long getReadBytesPerSecond() = 0;
    virtual unsigned long getWriteBytesPerSecond() = 0;
    virtual void returnReadSpeed() = 0;
    virtual void returnWriteSpeed() = 0;
};

} // namespace cat
