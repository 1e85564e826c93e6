#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "ui-agent/common/str_table.h"

class QFont;
class QJsonObject;
class QJsonValue;

// One placeholder of a template text: where it starts and how long it is in
// the template (UTF-16 units, delimiters included), and the text that
// replaces it.
struct PlaceholderInfo {
    int position = 0;
    int length = 0;
    QString value;
};

// Display text of a JSON value: a string as it is, a boolean as "1" or "0", a
// number with six significant digits ("%g" style); anything else is empty.
QString toSafeString(const QJsonValue &value);

// The catalogue text of `id` with each "{name}" replaced by the value of that
// member of `values` (empty when missing). Plain text: values are not escaped.
QString formatJsPlaceHolder(StrTable::StringID id, const QJsonObject &values);

// First occurrence of "%1".."%n" for n values, sorted by position.
QList<PlaceholderInfo> getPlaceholderInfo(const QString &text, const QStringList &values);
// The "{name}" placeholders of `text`, valued from `values`, sorted by position.
QList<PlaceholderInfo> getPlaceholderInfo(const QString &text, const QJsonObject &values);

// `filled` (the template with its placeholders replaced) with every value
// wrapped in the value colour. Positions are the template's.
QString insertSpan(const QString &filled, const QList<PlaceholderInfo> &placeholders);

// The rich text cut to `width` pixels with "...": unchanged when it fits,
// otherwise a complete HTML document. A width too small even for "..." gives
// a document holding only "...".
QString getElideRichText(const QFont &font, const QString &html, int width);

// Fill, colour and cut. Values are HTML-escaped before they go into the rich
// text: markup and links come only from the catalogue text.
QString elidedRichText(const QFont &font, const QString &text, int width,
                       const QStringList &values);
QString elidedRichText(const QFont &font, StrTable::StringID id, int width,
                       const QJsonObject &values);
