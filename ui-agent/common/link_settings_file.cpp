/*
 * Saves and restores the connection record as a small INI text with a CONNECTION group and a PROXY
 * group. writeConnectionInfo builds the text by hand and writes it with stdio, while
 * readConnectionInfo parses it with QSettings, so the writer has to escape what the INI reader
 * will unescape. Both take their path from linkSettingsFilePath by default.
 */
#include "ui-agent/common/link_settings_file.h"

#include "core/lib/log/logger.h"
#include "macsim/host_root.h"
#include "ui-agent/common/ui_dialogs.h"
#include "widgets/ui_path_manager.h"

#include <QFile>
#include <QSettings>

#include <cstdio>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "client-manager"

namespace {

constexpr char kComponent[] = "client_manager_debug";

// The file is read back as INI, where a backslash starts an escape.
QString withEscapedDomain(const QString &domain, const QString &user) {
    // These are two backslash characters: domain "CORP" and user "alice" are written as
    // CORP\\alice, which QSettings reads back as CORP\alice.
    return domain + QStringLiteral("\\\\") + user;
}

} // namespace

QString linkSettingsFilePath() {
    QString folder = UIPathManager::getInstance().getPath(QStringLiteral("appdata_path"));
    if (folder.isEmpty()) {
        // The product folder, mapped through macsim::hostPath, serves when no folder is
        // registered.
        folder = QString::fromStdString(macsim::hostPath("/Library/Norvane/Halcyra"));
    }
    return folder + QStringLiteral("/INFO");
}

void writeConnectionInfo(const vaneui::ConnectionInfo &info, const QString &path) {
    const QByteArray nativePath = QFile::encodeName(path);
    // Mode "w" truncates the file at once, which is what leaves an empty file when the record has
    // no address.
    FILE *file = std::fopen(nativePath.constData(), "w");
    if (file == nullptr) {
        VANE_LOG(ERROR, kComponent, "failed to open info file '%s'", nativePath.constData());
        return;
    }
    if (info.address.isEmpty()) {
        std::fclose(file);
        return;
    }

    QString account = info.username;
    // Only an account holding a backslash is split by parseUserName and rejoined with the escaped
    // separator; a plain name is written as it is.
    if (account.contains(QLatin1Char('\\'))) {
        std::string user = account.toStdString();
        std::string domain;
        parseUserName(user, domain);
        account = withEscapedDomain(QString::fromStdString(domain), QString::fromStdString(user));
    }
    // The proxy address is written only under use_proxy, and the proxy user and port follow it, so
    // an unproxied record writes an empty address and PORT=0.
    const QString proxyAddress = info.proxy.use_proxy ? info.proxy.proxy_ip : QString();
    const bool proxied = !proxyAddress.isEmpty();
    const QString proxyUser = proxied ? info.proxy.proxy_username : QString();
    const int proxyPort = proxied ? info.proxy.proxy_port : 0;
    QString proxyAccount = proxyUser;
    if (!info.proxy.proxy_domain.isEmpty()) {
        proxyAccount = withEscapedDomain(info.proxy.proxy_domain, proxyUser);
    }

    // Passwords never go into this file, whatever the record holds.
    const QString text = QStringLiteral("[CONNECTION]\n") + QStringLiteral("ADDRESS=") +
                         info.address + QLatin1Char('\n') + QStringLiteral("ACCOUNT=") + account +
                         QLatin1Char('\n') + QStringLiteral("[PROXY]\n") +
                         QStringLiteral("ADDRESS=") + proxyAddress + QLatin1Char('\n') +
                         QStringLiteral("PORT=") + QString::number(proxyPort) + QLatin1Char('\n') +
                         QStringLiteral("ACCOUNT=") + proxyAccount + QLatin1Char('\n') +
                         QStringLiteral("PASSWORD=\n");
    const QByteArray bytes = text.toUtf8();
    // A short write is only logged; the file is still closed and may hold part of the text.
    if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file) !=
        static_cast<size_t>(bytes.size())) {
        VANE_LOG(ERROR, kComponent, "failed to write info file '%s'", nativePath.constData());
    }
    std::fclose(file);
}

void readConnectionInfo(vaneui::ConnectionInfo &info, const QString &path) {
    if (!QFile::exists(path)) {
        return;
    }
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("CONNECTION"));
    // Both keys must be present, or the record is left entirely untouched, proxy fields included.
    if (!settings.contains(QStringLiteral("ADDRESS")) ||
        !settings.contains(QStringLiteral("ACCOUNT"))) {
        return;
    }
    info.address = settings.value(QStringLiteral("ADDRESS")).toString();
    info.username = settings.value(QStringLiteral("ACCOUNT")).toString();
    settings.endGroup();

    settings.beginGroup(QStringLiteral("PROXY"));
    const QString proxyAddress = settings.value(QStringLiteral("ADDRESS")).toString();
    // An empty or missing proxy address ends the read without clearing use_proxy or any proxy
    // field the record already had.
    if (proxyAddress.isEmpty()) {
        return;
    }
    info.proxy.use_proxy = true;
    info.proxy.proxy_ip = proxyAddress;
    // 8080 is used when the file has no PORT key.
    info.proxy.proxy_port = settings.value(QStringLiteral("PORT"), 8080).toInt();
    const QString proxyAccount = settings.value(QStringLiteral("ACCOUNT")).toString();
    if (proxyAccount.isEmpty()) {
        return;
    }
    info.proxy.active_auth = true;
    // The account, already unescaped by QSettings, is split back into user and domain by
    // parseUserName.
    std::string user = proxyAccount.toUtf8().toStdString();
    std::string domain;
    parseUserName(user, domain);
    info.proxy.proxy_username = QString::fromUtf8(user.c_str());
    info.proxy.proxy_domain = QString::fromUtf8(domain.c_str());
    info.proxy.proxy_password = settings.value(QStringLiteral("PASSWORD")).toString();
}
