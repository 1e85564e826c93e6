/*
 * Holds all window settings in one function-local static Values that is built on first use. Every
 * getter and setter reads or writes it through values(), and reset() assigns a freshly built
 * Values, which restores each default.
 */
#include "ui-agent/common/window_settings.h"

#ifndef VANE_LEGAL_SITE_ADDRESS
// A build can define the address itself; otherwise this default applies.
#define VANE_LEGAL_SITE_ADDRESS "https://www.norvane.com"
#endif

namespace {

struct Values {
    QUrl legalSite{QStringLiteral(VANE_LEGAL_SITE_ADDRESS)};
    QString crashReportFolder = QStringLiteral("/Library/Logs/DiagnosticReports");
    int commandTimeoutMs = 30000;
    QString osascriptPath = QStringLiteral("/usr/bin/osascript");
};

// Built on the first call, so a setter called before any getter still finds the other defaults in
// place.
Values &values() {
    static Values current;
    return current;
}

} // namespace

QUrl WindowSettings::legalSiteAddress() {
    return values().legalSite;
}

void WindowSettings::setLegalSiteAddress(const QUrl &address) {
    values().legalSite = address;
}

QString WindowSettings::crashReportFolder() {
    return values().crashReportFolder;
}

void WindowSettings::setCrashReportFolder(const QString &folder) {
    values().crashReportFolder = folder;
}

int WindowSettings::commandTimeoutMs() {
    return values().commandTimeoutMs;
}

void WindowSettings::setCommandTimeoutMs(int ms) {
    values().commandTimeoutMs = ms;
}

QString WindowSettings::osascriptPath() {
    return values().osascriptPath;
}

void WindowSettings::setOsascriptPath(const QString &path) {
    values().osascriptPath = path;
}

void WindowSettings::reset() {
    values() = Values();
}
