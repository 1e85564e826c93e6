/*
 * Tests the helpers that fill placeholders in catalogue strings and show the result as coloured
 * rich text. Named {key} tokens are filled from a JSON object, and positional %n tokens from a
 * string list. getPlaceholderInfo finds each token's place, length and value, and insertSpan wraps
 * the filled values in colour spans at their shifted places. elidedRichText combines these,
 * escaping markup in the values, and getElideRichText cuts rich text to a width with an ellipsis.
 * The test checks value conversion, token finding, span placement, escaping and elision widths
 * with the application's default font.
 */
#include "ui-agent/common/placeholder_helpers.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace {

// The span the helpers put around each filled value.
const QString kOpen = QStringLiteral("<span style=\"color: #0086E6\">");
const QString kClose = QStringLiteral("</span>");
// A width no test text reaches, so nothing is cut.
const int kWide = 100000;

QString coloured(const QString &value) {
    return kOpen + value + kClose;
}

// Gives the text as a reader sees it, with entities turned back into characters.
QString plainText(const QString &html, const QFont &font) {
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setHtml(html);
    document.setDefaultFont(font);
    return document.toPlainText();
}

// Measures plain text with no document margin, so the result can be compared with the width the
// text was cut to.
qreal plainWidth(const QString &text, const QFont &font) {
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(font);
    document.setPlainText(text);
    return document.idealWidth();
}

class PlaceholderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }
    QFont font = QApplication::font();
};

} // namespace

// Numbers are shown with up to six significant digits, so 2.0 gives "2" and 1234567 gives
// "1.23457e+06". Null, arrays, objects and missing values all give an empty string.
TEST_F(PlaceholderTest, SafeStringOfEachJsonType) {
    const struct {
        QJsonValue value;
        QString text;
    } cases[] = {
        {QJsonValue(QStringLiteral("Daily")), "Daily"},
        {QJsonValue(true), "1"},
        {QJsonValue(false), "0"},
        {QJsonValue(2.0), "2"},
        {QJsonValue(42), "42"},
        {QJsonValue(0.5), "0.5"},
        {QJsonValue(1234567), "1.23457e+06"},
        {QJsonValue(QJsonValue::Null), ""},
        {QJsonValue(QJsonArray{1, 2}), ""},
        {QJsonValue(QJsonObject{{"a", 1}}), ""},
        {QJsonObject().value("missing"), ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(toSafeString(c.value), c.text) << c.text.toStdString();
    }
}

TEST_F(PlaceholderTest, NamedPlaceholdersOfACatalogueRow) {
    // Row 887: "The backup task {task} has started."
    EXPECT_EQ(formatJsPlaceHolder(887, QJsonObject{{"task", "Daily"}}),
              "The backup task Daily has started.");
    // A missing key leaves an empty value, and both spaces around the token stay.
    EXPECT_EQ(formatJsPlaceHolder(887, QJsonObject{}), "The backup task  has started.");
    // Plain text: markup in a value is left for the caller.
    EXPECT_EQ(formatJsPlaceHolder(887, QJsonObject{{"task", "<b>x</b>"}}),
              "The backup task <b>x</b> has started.");
    EXPECT_EQ(formatJsPlaceHolder(305, QJsonObject{{"0", 3}}), "3 days ago");

    // Here the raw catalogue text is searched, so the places and lengths refer to the tokens, not
    // to the filled text.
    const QList<PlaceholderInfo> named = getPlaceholderInfo(
        StrTable::LoadStr(714), QJsonObject{{"volume_name", "Data"}, {"interval_start", 10}});
    // "{volume_name} has a bad cluster in {interval_start} - {interval_end}. ..."
    ASSERT_EQ(named.size(), 3);
    EXPECT_EQ(named[0].position, 0);
    // "{volume_name}" is 13 characters long and starts the row.
    EXPECT_EQ(named[0].length, 13);
    EXPECT_EQ(named[0].value, "Data");
    // The number 10 is turned into the text "10".
    EXPECT_EQ(named[1].value, "10");
    // interval_end has no value, but it is still listed, with an empty value and its token's full
    // length.
    EXPECT_EQ(named[2].value, "");
    EXPECT_EQ(named[2].length, int(QString("{interval_end}").size()));
}

TEST_F(PlaceholderTest, PositionalPlaceholders) {
    const QStringList ab{"a", "b"};
    // Results are in the order of their place in the text: %2 at 0, then %1 at 6, after "%2 of ".
    const QList<PlaceholderInfo> info = getPlaceholderInfo("%2 of %1", ab);
    ASSERT_EQ(info.size(), 2);
    EXPECT_EQ(info[0].position, 0);
    EXPECT_EQ(info[0].length, 2);
    EXPECT_EQ(info[0].value, "b");
    EXPECT_EQ(info[1].position, 6);
    EXPECT_EQ(info[1].value, "a");
    EXPECT_EQ(elidedRichText(font, "%2 of %1", kWide, ab), coloured("b") + " of " + coloured("a"));

    // Only the first occurrence is coloured; a value without a token is ignored.
    EXPECT_EQ(getPlaceholderInfo("%1 and %1", QStringList{"x", "unused"}).size(), 1);
    EXPECT_EQ(elidedRichText(font, "%1 and %1", kWide, QStringList{"x", "unused"}),
              coloured("x") + " and x");
}

TEST_F(PlaceholderTest, TenOrMoreValuesFindOneInsideTen) {
    const QStringList ten{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};

    // "%1" comes first: both tokens are found, but filling "%1" also eats
    // the start of "%10", which leaves its "0" behind.
    const QList<PlaceholderInfo> first = getPlaceholderInfo("%1 and %10", ten);
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].position, 0);
    EXPECT_EQ(first[1].position, 7);
    EXPECT_EQ(first[1].length, 3);
    EXPECT_EQ(elidedRichText(font, "%1 and %10", kWide, ten),
              coloured("a") + " and " + coloured("a") + "0");

    // "%10" comes first: "%1" is found at its start too.
    const QList<PlaceholderInfo> second = getPlaceholderInfo("%10 and %1", ten);
    ASSERT_EQ(second.size(), 2);
    EXPECT_EQ(second[0].position, 0);
    EXPECT_EQ(second[0].value, "a");
    EXPECT_EQ(second[1].position, 0);
    EXPECT_EQ(second[1].value, "j");
    EXPECT_EQ(elidedRichText(font, "%10 and %1", kWide, ten), coloured("a") + "0 and a");
}

// Places and lengths refer to the unfilled text, and each span is moved by how much the earlier
// values changed the length. In the third case, "Monday" replaces a 5-character token with 6
// characters, so the second span starts at 12 + 1 = 13.
TEST_F(PlaceholderTest, SpansWrapEachValueAtItsShiftedPlace) {
    const struct {
        const char *name;
        QString filled;
        QList<PlaceholderInfo> placeholders;
        QString expected;
    } cases[] = {
        {"one value",
         "The backup task Daily has started.",
         {{16, 6, "Daily"}},
         "The backup task " + coloured("Daily") + " has started."},
        {"empty value",
         "The backup task  has started.",
         {{16, 6, ""}},
         "The backup task " + coloured("") + " has started."},
        {"values longer and shorter than their tokens",
         "x Monday and 7 end",
         {{2, 5, "Monday"}, {12, 8, "7"}},
         "x " + coloured("Monday") + " and " + coloured("7") + " end"},
        {"value running past the end", "ab", {{1, 2, "bcd"}}, "a" + coloured("b")},
        {"place beyond the text", "ab", {{5, 2, "x"}}, "ab"},
        {"no placeholders", "plain", {}, "plain"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(insertSpan(c.filled, c.placeholders), c.expected) << c.name;
    }
}

TEST_F(PlaceholderTest, ValuesAreShownAsTextNeverAsMarkup) {
    const QString link = QStringLiteral("<a href=\"https://evil.example\">x</a>");
    // The value is escaped before it is wrapped, so the link shows as text and not as an anchor.
    const QString named = elidedRichText(font, 887, kWide, QJsonObject{{"task", link}});
    EXPECT_EQ(named, "The backup task " +
                         coloured("&lt;a href=&quot;https://evil.example&quot;&gt;x&lt;/a&gt;") +
                         " has started.");
    // Turned back into plain text, the page shows the value exactly as it was given.
    EXPECT_EQ(plainText(named, font), "The backup task " + link + " has started.");

    const QString positional =
        elidedRichText(font, "%1 & %2", kWide, QStringList{"<b>x</b>", "a&b"});
    // Only the values are escaped: the template's own "&" is left as it is, and the value's "&"
    // becomes "&amp;".
    EXPECT_EQ(positional, coloured("&lt;b&gt;x&lt;/b&gt;") + " & " + coloured("a&amp;b"));
    EXPECT_EQ(plainText(positional, font), "<b>x</b> & a&b");

    // Links of the catalogue itself stay links, with the value coloured inside.
    const QString row =
        elidedRichText(font, 1129, kWide, QJsonObject{{"error_code", 5}, {"volume_name", "Data"}});
    EXPECT_EQ(
        row, QString("<a href=\"https://") + VANE_SHORT_LINK_HOST +
                 "/nvqagenterrorcode\" class=\"link-font\" target=\"_blank\">Refer to error code " +
                 coloured("5") + "</a>. Unable to open " + coloured("Data") + ".");
}

TEST_F(PlaceholderTest, ElisionCutsToTheWidthLessTheEllipsis) {
    const QFontMetrics metrics(font);
    const int ellipsis = metrics.horizontalAdvance("...");
    // Without a font, every width would be zero and the checks below would prove nothing.
    ASSERT_GT(ellipsis, 0) << "no font to lay out with";

    const QString shortText = "Short " + coloured("text");
    // Text that fits is returned unchanged, not rewritten as an HTML document.
    EXPECT_EQ(getElideRichText(font, shortText, 1000), shortText);

    const QString longPlain =
        "The backup task Nightly backup of the whole device with all its volumes has started.";
    const QString longText = "The backup task " +
                             coloured("Nightly backup of the whole device with all its volumes") +
                             " has started.";
    for (int width : {60, 150, 300}) {
        const QString cut = getElideRichText(font, longText, width);
        // Text that is cut comes back as a whole HTML document.
        EXPECT_TRUE(cut.startsWith("<!DOCTYPE HTML")) << width;
        const QString shown = plainText(cut, font);
        ASSERT_TRUE(shown.endsWith("...")) << shown.toStdString();
        const QString kept = shown.chopped(3);
        EXPECT_TRUE(longPlain.startsWith(kept)) << kept.toStdString();
        EXPECT_LT(kept.size(), longPlain.size());
        // The kept part fits in the width that remains once the ellipsis is placed.
        EXPECT_LE(plainWidth(kept, font), width - ellipsis) << width;
    }

    // Inside a value, the ellipsis takes the value's colour.
    const QString insideValue = getElideRichText(font, longText, 250);
    // The document's span style, in lower case and without spaces, sits right before the ellipsis,
    // so the ellipsis ends up inside the value's span.
    EXPECT_TRUE(insideValue.contains(QRegularExpression("color:#0086e6;\">[^<]*\\.\\.\\.</span>")))
        << insideValue.toStdString();
}

TEST_F(PlaceholderTest, WidthBelowTheEllipsisGivesOnlyTheEllipsis) {
    const int ellipsis = QFontMetrics(font).horizontalAdvance("...");
    // Zero, one pixel, just under the ellipsis width and a negative width all leave nothing but
    // the ellipsis.
    for (int width : {0, 1, ellipsis - 1, -5}) {
        const QString cut =
            getElideRichText(font, "Some text that does not fit " + coloured("here"), width);
        EXPECT_EQ(plainText(cut, font), "...") << width;
    }
}
