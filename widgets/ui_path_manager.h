#pragma once

#include <QMap>
#include <QString>

// Folders by key, registered by the host at start-up; the library reads the
// folders of its artwork and of its generated images from here.
class UIPathManager {
public:
    static UIPathManager &getInstance();

    void setPath(const QString &key, const QString &path);
    QString getPath(const QString &key) const;

    // Tests only: forget every key.
    void resetForTest() { m_paths.clear(); }

private:
    UIPathManager() = default;
    QMap<QString, QString> m_paths;
};
