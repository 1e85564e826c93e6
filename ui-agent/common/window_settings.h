#pragma once

#include <QString>
#include <QUrl>

// Settings of the about and log export windows, read when they are used. The
// application sets them at start-up; the defaults are the product's.
class WindowSettings {
public:
    // Scheme and host of the maker's web site that the legal links point to;
    // the build's VANE_LEGAL_SITE_ADDRESS by default.
    static QUrl legalSiteAddress();
    static void setLegalSiteAddress(const QUrl &address);

    // Folder of the Mac's crash and panic reports ("/Library/Logs/DiagnosticReports").
    static QString crashReportFolder();
    static void setCrashReportFolder(const QString &folder);

    // How long one diagnostic command of the log export may run (30,000 ms).
    static int commandTimeoutMs();
    static void setCommandTimeoutMs(int ms);

    // The program that asks the Finder to show the exported file ("/usr/bin/osascript").
    static QString osascriptPath();
    static void setOsascriptPath(const QString &path);

    // Back to the defaults (tests).
    static void reset();

    WindowSettings() = delete;
};
