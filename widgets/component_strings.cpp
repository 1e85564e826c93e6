/*
 * Holds one process-wide map from key to text. installStrings replaces the whole map, and
 * getString looks a key up, logging a warning when the key is missing.
 */
#include "widgets/component_strings.h"

#include "widgets/debug_message.h"

ComponentStrings &ComponentStrings::getInstance() {
    static ComponentStrings instance;
    return instance;
}

void ComponentStrings::installStrings(const QMap<QString, QString> &strings) {
    m_strings = strings;
}

QString ComponentStrings::getString(const QString &key) const {
    const auto it = m_strings.constFind(key);
    if (it == m_strings.constEnd()) {
        qCWarning(debug_message) << "Cannot find key in ComponentStrings" << key;
        return key;
    }
    return it.value();
}
