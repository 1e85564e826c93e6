/*
 * Fills catalogue templates with values, colours the inserted values and cuts the rich text to a
 * pixel width. Two template styles are handled: positional "%1".."%n" with a string list, and
 * named "{name}" with a JSON object. For each style, the template is filled with escaped values
 * while getPlaceholderInfo records where each token sat in the template. insertSpan then maps
 * those template positions onto the filled text and wraps each value in the colour span, and
 * getElideRichText measures and cuts the result.
 */
#include "ui-agent/common/placeholder_helpers.h"

#include <algorithm>
#include <string>

#include <QFont>
#include <QFontMetrics>
#include <QJsonObject>
#include <QJsonValue>
#include <QTextCursor>
#include <QTextDocument>

#include "lib/utils/utils.h"

namespace {

const QString kValueOpen = QStringLiteral("<span style=\"color: #0086E6\">");
const QString kValueClose = QStringLiteral("</span>");
const QString kEllipsis = QStringLiteral("...");

QString positionalToken(int number) {
    return QLatin1Char('%') + QString::number(number);
}

// The sort is stable, so two entries at one position keep their order of discovery; for the
// positional list that is number order.
void sortByPosition(QList<PlaceholderInfo> &list) {
    std::stable_sort(
        list.begin(), list.end(),
        [](const PlaceholderInfo &a, const PlaceholderInfo &b) { return a.position < b.position; });
}

// Works on a UTF-8 std::string for formatPlaceholder; each name its callback receives is looked up
// in values, and a missing member gives an empty text.
QString fillNamed(const QString &text, const QJsonObject &values, bool escape) {
    const QByteArray utf8 = text.toUtf8();
    const std::string filled =
        formatPlaceholder(std::string(utf8.constData(), utf8.size()), [&](const std::string &name) {
            QString value =
                toSafeString(values.value(QString::fromUtf8(name.data(), int(name.size()))));
            if (escape) {
                value = value.toHtmlEscaped();
            }
            const QByteArray bytes = value.toUtf8();
            return std::string(bytes.constData(), bytes.size());
        });
    return QString::fromUtf8(filled.data(), int(filled.size()));
}

} // namespace

QString toSafeString(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double:
        // For example, 1234567 becomes "1.23457e+06" and 0.5 stays "0.5".
        return QString::number(value.toDouble(), 'g', 6);
    default:
        return QString();
    }
}

QString formatJsPlaceHolder(StrTable::StringID id, const QJsonObject &values) {
    return fillNamed(StrTable::LoadStr(id), values, false);
}

QList<PlaceholderInfo> getPlaceholderInfo(const QString &text, const QStringList &values) {
    QList<PlaceholderInfo> list;
    for (int i = 1; i <= values.size(); ++i) {
        const QString token = positionalToken(i);
        // Only the first occurrence of each token is recorded; a token absent from the text adds
        // no entry.
        const int pos = text.indexOf(token, 0, Qt::CaseSensitive);
        if (pos >= 0) {
            list.append({pos, int(token.size()), values.at(i - 1)});
        }
    }
    sortByPosition(list);
    return list;
}

QList<PlaceholderInfo> getPlaceholderInfo(const QString &text, const QJsonObject &values) {
    QList<PlaceholderInfo> list;
    int from = 0;
    for (;;) {
        const int open = text.indexOf(QLatin1Char('{'), from);
        const int close = text.indexOf(QLatin1Char('}'), from);
        // The loop stops when either brace is missing or a '}' comes before the next '{': "{a} and
        // {b}" gives entries at 0 and 8, each 3 long.
        if (open < 0 || close < 0 || open >= close) {
            break;
        }
        const QString name = text.mid(open + 1, close - open - 1);
        list.append({open, close - open + 1, toSafeString(values.value(name))});
        from = close + 1;
    }
    sortByPosition(list);
    return list;
}

QString insertSpan(const QString &filled, const QList<PlaceholderInfo> &placeholders) {
    QString out = filled;
    // Last to first, so an insertion never moves a place still to be used.
    for (int k = int(placeholders.size()) - 1; k >= 0; --k) {
        // Maps the template position into the filled text by adding each earlier value's growth.
        // For "Hi %1, %2!" with "Bob" and "Al", %2 sits at 7 and becomes 7 + (3 - 2) = 8, so the
        // span covers "Al" from 8 to 10.
        int start = placeholders.at(k).position;
        for (int j = 0; j < k; ++j) {
            start += int(placeholders.at(j).value.size()) - placeholders.at(j).length;
        }
        const int end = start + int(placeholders.at(k).value.size());
        const int length = int(out.size());
        // Overlapping tokens ("%1" inside "%10") can shift a start before the
        // text; such a value has no place of its own to colour.
        if (start < 0 || start > length) {
            continue;
        }
        // A value that reaches past the end gets its closing tag appended instead.
        if (end > length) {
            out.append(kValueClose);
        } else {
            out.insert(end, kValueClose);
        }
        out.insert(start, kValueOpen);
    }
    return out;
}

QString getElideRichText(const QFont &font, const QString &html, int width) {
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setHtml(html);
    document.setDefaultFont(font);
    // A text that fits is returned as it was given, not as the document's HTML.
    if (document.idealWidth() <= width) {
        return html;
    }
    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    // This is the room left for text once "..." is reserved; characters are removed from the end
    // until the document fits in it.
    const int limit = width - QFontMetrics(font).horizontalAdvance(kEllipsis);
    // Stops once nothing is left: a width below "..." would otherwise never
    // be reached.
    while (document.idealWidth() > limit && !cursor.atStart()) {
        cursor.deletePreviousChar();
    }
    cursor.insertText(kEllipsis);
    return document.toHtml();
}

QString elidedRichText(const QFont &font, const QString &text, int width,
                       const QStringList &values) {
    QStringList escaped;
    escaped.reserve(values.size());
    for (const QString &value : values) {
        escaped.append(value.toHtmlEscaped());
    }
    const QList<PlaceholderInfo> placeholders = getPlaceholderInfo(text, escaped);
    QString filled = text;
    // Each token is replaced at every occurrence, one token at a time in number order; using the
    // escaped values keeps the recorded lengths in step with the filled text.
    for (int i = 1; i <= escaped.size(); ++i) {
        filled.replace(positionalToken(i), escaped.at(i - 1), Qt::CaseSensitive);
    }
    return getElideRichText(font, insertSpan(filled, placeholders), width);
}

QString elidedRichText(const QFont &font, StrTable::StringID id, int width,
                       const QJsonObject &values) {
    const QString text = StrTable::LoadStr(id);
    const QString filled = fillNamed(text, values, true);
    QList<PlaceholderInfo> placeholders = getPlaceholderInfo(text, values);
    for (PlaceholderInfo &placeholder : placeholders) {
        // fillNamed escaped the values it inserted, so these are escaped the same way to keep
        // their lengths equal to the text that insertSpan finds.
        placeholder.value = placeholder.value.toHtmlEscaped();
    }
    return getElideRichText(font, insertSpan(filled, placeholders), width);
}
