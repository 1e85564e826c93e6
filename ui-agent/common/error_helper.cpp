/*
 * Turns daemon protocol error codes into text for the user. fromProtocolError logs the code, looks
 * it up in a table of code-to-catalogue rows and loads that row's string from StrTable. For the
 * privilege code and the two version codes it also splices a hyperlink into the string. isRefused
 * and refusedText cover replies the daemon marks as refused: one checks for a "refused" member,
 * the other gives a fixed translated message.
 */
#include "ui-agent/common/error_helper.h"
#include "core/lib/log/logger.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/str_table.h"
#include <map>
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "error-helper"
// Support readers find this line by its source name and number: keep it at line 10.
static void logProtocolError(unsigned long long code) {
    VANE_LOG(INFO, AppLogger::kDefaultComponent, "Receive protocol error: %llu", code);
}

// After the line above, which must not move.
#include "lib/protocol/pobject.h"

#include <QCoreApplication>

namespace {

constexpr int kNoPrivilege = 4105;
constexpr int kVersionTooLow = 16385;
constexpr int kVersionTooHigh = 16386;
constexpr int kErrConnection = 129;
constexpr int kErrUnknown = 170;
constexpr int kLearnMore = 197;

// Code to catalogue row.
const std::map<int, int> &errorRows() {
    // Built on first use and shared by every later call.
    static const std::map<int, int> rows = {
        {4096, 181},  {4098, 181},  {4099, 147},  {4100, 172},  {4102, 142},  {4103, 83},
        {4104, 179},  {4105, 174},  {4106, 134},  {4108, 130},  {4109, 131},  {4110, 160},
        {4111, 132},  {4112, 150},  {4113, 151},  {4114, 165},  {4115, 166},  {4116, 133},
        {12289, 157}, {12290, 136}, {12294, 169}, {12295, 168}, {16385, 186}, {16386, 184},
        {16387, 183}, {53249, 144}, {53250, 128}, {53252, 164}, {53253, 162}, {53254, 163},
    };
    return rows;
}

QString shortLink(const char *path) {
    return QStringLiteral("https://") + QStringLiteral(VANE_SHORT_LINK_HOST) +
           QString::fromLatin1(path);
}

} // namespace

QString ErrorHelper::fromProtocolError(int code) {
    // Widened from the unsigned 32-bit value, so -1 reads 4294967295.
    logProtocolError(static_cast<uint32_t>(code));
    const auto found = errorRows().find(code);
    if (found == errorRows().end()) {
        // Unlisted codes whose second byte is 0xD0 get the connection-error row, e.g. 53251
        // (0xD003). Every other unlisted code gets the generic row, e.g. 4097 (0x1001), or -1,
        // whose masked value is 0xFF00.
        return StrTable::LoadStr((code & 0xFF00) == 0xD000 ? kErrConnection : kErrUnknown);
    }
    QString text = StrTable::LoadStr(found->second);
    if (code == kNoPrivilege) {
        // The catalogue string holds a printf-style placeholder, which becomes %1 so that
        // QString::arg can fill it with the link.
        text.replace(QStringLiteral("%s"), QStringLiteral("%1"));
        const QString link = QStringLiteral("<a href=\"") + shortLink("/chhfs") +
                             QStringLiteral("\">") + StrTable::LoadStr(kLearnMore) +
                             QStringLiteral("</a>");
        return text.arg(link, 0, QLatin1Char(' '));
    }
    if (code == kVersionTooLow || code == kVersionTooHigh) {
        // The two-argument arg puts the opening anchor tag at %1 and the closing one at %2, so the
        // text between them becomes the link.
        return text.arg(QStringLiteral("<a href=\"") + shortLink("/pkgdownload") +
                            QStringLiteral("\">"),
                        QStringLiteral("</a>"));
    }
    return text;
}

bool ErrorHelper::isRefused(const PObject &reply) {
    // Only a map reply with a "refused" member counts, and the member's value is never read.
    return reply.isMap() && reply.hasMember("refused");
}

QString ErrorHelper::refusedText() {
    return QCoreApplication::translate(
        "global", "Linking this Mac, or changing its link, needs an administrator of this Mac, or "
                  "root. Log in to this Mac as an administrator and try again.");
}
