/*
 * Reads the desktop's logical DPI, as a factor relative to 72 dpi, and its device pixel ratio once
 * into the singleton. Style sheets are rewritten by scaling each px length by that factor.
 */
#include "widgets/dpi_info.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QRegularExpression>

namespace {

constexpr double kDesignDpi = 72.0;

void readScreen(double &dpi, double &dpr) {
    const QWidget *desktop = QApplication::desktop();
    // At 96 logical dpi the factor is 96 / 72 ≈ 1.333.
    dpi = desktop->logicalDpiX() / kDesignDpi;
    // The whole-number metric on purpose: artwork is made for ratios 1 and 2.
    dpr = static_cast<double>(desktop->devicePixelRatio());
}

} // namespace

DPIinfo::DPIinfo() {
    readScreen(m_dpi, m_dpr);
}

DPIinfo &DPIinfo::getInstance() {
    static DPIinfo instance;
    return instance;
}

void DPIinfo::resetForTest() {
    readScreen(m_dpi, m_dpr);
}

QString DPIinfo::getScaledStyleSheet(QString styleSheet) const {
    static const QRegularExpression pixelLength(QStringLiteral("(\\d+\\.?\\d*)(px)"));
    QString scaled;
    scaled.reserve(styleSheet.size());
    int copiedUpTo = 0;
    auto matches = pixelLength.globalMatch(styleSheet);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        scaled += styleSheet.midRef(copiedUpTo, match.capturedStart() - copiedUpTo);
        // Truncated, not rounded: 10px at 1.333 gives 13.33 and is written as 13px, and 0.5px
        // becomes 0px.
        const int length = static_cast<int>(match.captured(1).toDouble() * m_dpi);
        scaled += QStringLiteral("%1px").arg(length);
        copiedUpTo = match.capturedEnd();
    }
    scaled += styleSheet.midRef(copiedUpTo);
    return scaled;
}
