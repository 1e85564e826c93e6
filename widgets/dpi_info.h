#pragma once

#include <QString>

// Screen scaling of the library and of its host. Sizes are designed for a
// 72-dpi screen; the factors are read once, from the first screen, and a later
// change of screen or resolution is not followed.
class DPIinfo {
public:
    // The first call needs the application object.
    static DPIinfo &getInstance();

    double getDPI() const { return m_dpi; }
    double getDPR() const { return m_dpr; }

    // Every "<number>px" length multiplied by the DPI factor, truncated.
    QString getScaledStyleSheet(QString styleSheet) const;

    // Tests only: pretend another screen; the real one is read once.
    void overrideForTest(double dpi, double dpr) {
        m_dpi = dpi;
        m_dpr = dpr;
    }
    // Tests only: back to the values of the screen.
    void resetForTest();

private:
    DPIinfo();
    double m_dpi = 1.0;
    double m_dpr = 1.0;
};
