/*
 * Keeps folder paths by string key in one process-wide instance: setPath replaces an earlier entry
 * with a warning, and getPath warns on an unknown key and returns an empty string.
 */
#include "widgets/ui_path_manager.h"

#include "widgets/debug_message.h"

UIPathManager &UIPathManager::getInstance() {
    static UIPathManager instance;
    return instance;
}

void UIPathManager::setPath(const QString &key, const QString &path) {
    if (m_paths.contains(key)) {
        qCWarning(debug_message) << "Existing path is" << path << "with key" << key
                                 << "but overwrite it now";
    }
    m_paths.insert(key, path);
}

QString UIPathManager::getPath(const QString &key) const {
    const auto it = m_paths.constFind(key);
    if (it == m_paths.constEnd()) {
        qCWarning(debug_message) << "Cannot find path by key" << key;
        return QString();
    }
    return it.value();
}
