#pragma once

#include <QString>

#include <map>

// Extension -> icon file name of its file type ("<type>.png", or
// "<type>_removed.png" for a removed file); "xxx" for an unknown type.
class FileTypeMap {
public:
    struct CaseLessCompare {
        bool operator()(const QString &a, const QString &b) const {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        }
    };

    // Builds the table on first use.
    static FileTypeMap &getInstance();

    FileTypeMap();
    static void mappingFile(const QString &type, const QString &extensions);
    // Before the first getInstance the table is empty and every extension is
    // of the unknown type.
    static QString getFiletypeMapping(const QString &extension, bool removed);

    static std::map<QString, QString, CaseLessCompare> m_file_type_map;
};
