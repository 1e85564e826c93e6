#pragma once

#include <QString>

// The desktop application's message catalogue: every text it shows is a row
// with a number, a key and an English source text. The English text is also
// the look-up key into the installed translations (context "global"), so it
// must stay byte for byte what translators were given.
class StrTable {
public:
    // A row number, 0 to kRowCount - 1; it never leaves the process.
    using StringID = int;
    static constexpr int kRowCount = 1321;

    // English texts (UTF-8) and keys by StringID; null until InitStrTable.
    static const char *stab[kRowCount];
    static const char *ktab[kRowCount];

    // Points both tables at the compiled-in rows; calling it again changes nothing.
    static void InitStrTable();
    // The row's text in the user's language, translated afresh on every call
    // (a translator installed later shows on the next call). Backslash-n and
    // backslash-t in a translation become a line break and a tab. A number
    // outside the table gives an empty text.
    static QString LoadStr(int id);
    // The row whose key equals `key` ignoring case, or -1.
    static int LookupStrID(QString key);

    StrTable() = delete;
};

// The rows as generated from the catalogue data file at build time.
namespace vane_catalogue {
extern const char *const kTexts[StrTable::kRowCount];
extern const char *const kKeys[StrTable::kRowCount];
} // namespace vane_catalogue
