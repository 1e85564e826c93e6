#pragma once

#include <QMap>
#include <QString>

// Localized texts of the library's widgets by key. The library carries no
// translations; the host installs them.
class ComponentStrings {
public:
    static ComponentStrings &getInstance();

    void installStrings(const QMap<QString, QString> &strings);
    // The key itself when it was not installed, so the gap shows on screen.
    QString getString(const QString &key) const;

    void resetForTest() { m_strings.clear(); }

private:
    ComponentStrings() = default;
    QMap<QString, QString> m_strings;
};
