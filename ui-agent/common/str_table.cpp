/*
 * Fills the two row tables from the generated arrays and serves look-ups by row number and by key.
 * Both look-ups read the tables, so InitStrTable must run before either.
 */
#include "ui-agent/common/str_table.h"

#include <QByteArray>
#include <QCoreApplication>

const char *StrTable::stab[StrTable::kRowCount] = {};
const char *StrTable::ktab[StrTable::kRowCount] = {};

void StrTable::InitStrTable() {
    for (int id = 0; id < kRowCount; ++id) {
        stab[id] = vane_catalogue::kTexts[id];
        ktab[id] = vane_catalogue::kKeys[id];
    }
}

QString StrTable::LoadStr(int id) {
    if (id < 0 || id >= kRowCount) {
        return QString();
    }
    QString text = QCoreApplication::translate("global", stab[id], nullptr, -1);
    // A row that holds A, a backslash, n and B comes back as A and B on two lines.
    text.replace(QLatin1String("\\n"), QLatin1String("\n"), Qt::CaseSensitive);
    text.replace(QLatin1String("\\t"), QLatin1String("\t"), Qt::CaseSensitive);
    return text;
}

int StrTable::LookupStrID(QString key) {
    const QByteArray local = key.toLocal8Bit();
    for (int id = 0; id < kRowCount; ++id) {
        // qstricmp ignores ASCII case only; the scan is linear, and the lowest matching row wins.
        if (qstricmp(local.constData(), ktab[id]) == 0) {
            return id;
        }
    }
    return -1;
}
