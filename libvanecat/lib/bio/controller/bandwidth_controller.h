#pragma once

#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/bio/controller/bandwidth_config.h"

namespace cat {

class ElapsedTimer;

// Microseconds to sleep after moving `bytes` so that the average rate stays at
// or below `bytesPerSecond`, given the time already spent; never more than a
// second, 0 without a rate.
unsigned long long sleepTimeEstimate(unsigned long bytes, unsigned long long bytesPerSecond,
                                     unsigned long long elapsedMicroseconds);

// Throttles a stream to the rates of its config: no transfer moves more than a
// second's worth of bytes, and after each one the thread sleeps until that much
// time has passed since the previous paced transfer (either direction) ended.
class BandwidthController : public BufferedIOController {
public:
    BandwidthController();
    ~BandwidthController() override;
    BandwidthController(const BandwidthController &) = delete;
    BandwidthController &operator=(const BandwidthController &) = delete;

    // Not owned; null removes the limits. Restarts the timer.
    void setBandwidthConfig(BandwidthConfig *config);
    // Restarts the timer: the next paced transfer is measured from now.
    void restartPacing();

    bool abort() const override { return false; }
    unsigned long controlWriteSize(unsigned long size) override;
    unsigned long controlReadSize(unsigned long size) override;
    void handleAfterWrite(unsigned long size) override;
    void handleAfterRead(unsigned long size) override;

private:
    void pace(unsigned long size, unsigned long limit);

    BandwidthConfig *m_config = nullptr;
    ElapsedTimer *m_timer;
};

} // namespace cat
