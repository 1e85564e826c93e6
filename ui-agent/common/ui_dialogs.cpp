/*
 * Shows modal sheets and builds the texts they carry: a one-time code prompt, plain question and
 * information sheets, the certificate warnings with their confirmation, and the FDA and kext
 * notices. When given a parent, each sheet runs over a translucent mask on the parent's top-level
 * window. After exec the sheet is detached and the mask deleted, so no mask outlives its question.
 * The remaining functions are text helpers: recolouring links, escaping server text and splitting
 * a name at a delimiter.
 */
#include "ui-agent/common/ui_dialogs.h"

#include "lib/protocol/pobject.h"
#include "ui-agent/common/str_table.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_mask.h"

namespace {

// Black at alpha 20 of 255, a faint dim over the window.
const QColor kMaskColour(0, 0, 0, 20);

// The sheet's text is a bold heading; a long explanation reads in the
// regular weight.
QString paragraph(const QString &text) {
    return QStringLiteral("<p style='line-height: 18px; font-weight: normal;'>%1</p>").arg(text);
}

const QString kSpacer = QStringLiteral("<p style='line-height: 12px;'></p>");

MsgBoxCustomBtnText proceedCaptions() {
    return {StrTable::LoadStr(20), StrTable::LoadStr(12)};
}

MsgBoxCustomBtnText confirmCaptions() {
    return {StrTable::LoadStr(17), StrTable::LoadStr(12)};
}

// Links in the application's link colour.
QString recolourLinks(QString text) {
    // Every href= gains a style in front of it: <a href='x'> becomes <a
    // style='color:#0086E5;'href='x'>.
    return text.replace(QStringLiteral("href="), QStringLiteral("style='color:#0086E5;'href="));
}

// A member of the reply's "error" part as text the sheet shows literally:
// the server supplies it, so markup in it must not become markup in the sheet.
QString errorDetail(const PObject &reply, const char *member) {
    // fromLatin1 takes each byte as one character, and toHtmlEscaped turns <, >, & and double
    // quotes into entities.
    return QString::fromLatin1(reply["error"][member].asString().c_str()).toHtmlEscaped();
}

} // namespace

int getOtp(QWidget *parent, QString &code) {
    VaneInputSheet sheet(StrTable::LoadStr(84), parent);
    if (parent != nullptr) {
        VaneMask::createMask(&sheet, parent->window(), kMaskColour);
    }
    const int ret = sheet.exec();
    // Whatever parent the sheet has after exec is deleted only if it is a VaneMask, never any
    // other widget.
    QWidget *mask = sheet.parentWidget();
    const QString entered = sheet.getContent();
    // The sheet lives on the stack, so it is detached first; otherwise deleting the mask would
    // also delete it as the mask's child.
    sheet.setParent(nullptr);
    // The mask served this one question only.
    if (parent != nullptr && qobject_cast<VaneMask *>(mask) != nullptr) {
        delete mask;
    }
    // code is written only when the answer is Ok; any other ending leaves it unchanged and returns
    // -1.
    if (ret != QMessageBox::Ok) {
        return -1;
    }
    code = entered;
    return 0;
}

// The title is ignored and the sheet is built with an empty one; the return value is exec's result
// as it stands.
int showMsgSheet(const QString &, const QString &text, const MsgBoxCustomBtnText &captions,
                 QWidget *parent, QuenMessageSheet::MessageType type) {
    QuenMessageSheet sheet(type, QString(), captions, parent);
    sheet.setText(text, false);
    if (parent != nullptr) {
        VaneMask::createMask(&sheet, parent->window(), kMaskColour);
    }
    // A window lower than the sheet grows while the sheet is up (the sheet's
    // own doing, as every sheet's).
    const int ret = sheet.exec();
    QWidget *mask = sheet.parentWidget();
    sheet.setParent(nullptr);
    if (parent != nullptr && qobject_cast<VaneMask *>(mask) != nullptr) {
        delete mask;
    }
    return ret;
}

int showConfirmMsgSheet(const QString &title, const QString &text,
                        const MsgBoxCustomBtnText &captions, QWidget *parent) {
    return showMsgSheet(title, text, captions, parent, VaneMessageSheet::Question);
}

int showInformMsgSheet(const QString &title, const QString &text,
                       const MsgBoxCustomBtnText &captions, QWidget *parent) {
    return showMsgSheet(title, text, captions, parent, VaneMessageSheet::Information);
}

bool isCodeSslWarn(int code) {
    // The bounds are inclusive, so every code from kSslVerifyFail to kSslHostnameMismatch counts,
    // including any that lie between them.
    return code >= kSslVerifyFail && code <= kSslHostnameMismatch;
}

bool showSslWarnAndGetConfirmInput(int code, QWidget *parent, const PObject &reply) {
    // A changed certificate takes one question. A verify failure or a hostname mismatch takes two,
    // and both must be answered Ok. Any other code returns false without showing anything.
    if (code == kSslChanged) {
        return showMsgSheet(QString(), StrTable::LoadStr(210), proceedCaptions(), parent,
                            VaneMessageSheet::Question) == QMessageBox::Ok;
    }
    if (code != kSslVerifyFail && code != kSslHostnameMismatch) {
        return false;
    }
    const QString host = errorDetail(reply, "hostname");
    const QString subject = errorDetail(reply, "subject");
    // Links are recoloured in the catalogue texts before the names go in, so
    // a name reads exactly as the certificate has it.
    const QString first = code == kSslHostnameMismatch
                              ? recolourLinks(StrTable::LoadStr(212)).arg(host, subject)
                              : recolourLinks(StrTable::LoadStr(214));
    const QString text = paragraph(first) + kSpacer +
                         paragraph(recolourLinks(StrTable::LoadStr(208)).arg(subject)) + kSpacer +
                         paragraph(recolourLinks(StrTable::LoadStr(209)));
    if (showMsgSheet(QString(), text, proceedCaptions(), parent, VaneMessageSheet::Question) !=
        QMessageBox::Ok) {
        return false;
    }
    // The second sheet names only the host and uses the confirm captions.
    const QString again = paragraph(recolourLinks(StrTable::LoadStr(213)).arg(host));
    return showMsgSheet(QString(), again, confirmCaptions(), parent, VaneMessageSheet::Question) ==
           QMessageBox::Ok;
}

void parsingByDelimiter(const std::string &text, std::string &before, std::string &after,
                        std::string delimiter) {
    // Only the first character of delimiter counts, at its last place in text: "a/b/c" with "/"
    // gives a/b and c. With no match, or an empty delimiter, both outputs get the whole text.
    const size_t at = delimiter.empty() ? std::string::npos : text.rfind(delimiter[0]);
    if (at == std::string::npos) {
        before = text;
        after = text;
        return;
    }
    before = text.substr(0, at);
    after = text.substr(at + 1);
}

void parseUserName(std::string &user, std::string &domain) {
    // The slash is tried before the backslash, and the split falls at the last such character:
    // CORP, a backslash, then alice gives domain CORP and user alice. With neither character
    // present, user stays as it is and domain is emptied.
    for (const char *delimiter : {"/", "\\"}) {
        if (user.find(delimiter[0]) != std::string::npos) {
            std::string before;
            std::string after;
            parsingByDelimiter(user, before, after, delimiter);
            domain = before;
            user = after;
            return;
        }
    }
    domain.clear();
}

void addSpanTag(QString &text) {
    text = QStringLiteral("<span style=\"color: #0086E6\">") + text + QStringLiteral("</span>");
}

bool showFDAWarnMsg(QWidget *parent, const PObject &) {
    // The reply is not read, the second caption is empty, and the result is true only when the
    // answer is Ok.
    const QString text = recolourLinks(paragraph(StrTable::LoadStr(200)) + kSpacer +
                                       paragraph(StrTable::LoadStr(204)));
    return showMsgSheet(QString(), text, {StrTable::LoadStr(17), QString()}, parent,
                        VaneMessageSheet::Information) == QMessageBox::Ok;
}

bool showKextWarnMsg(QWidget *parent, const PObject &info) {
    // An arch of x64 picks row 202; any other value picks 203.
    const int archRow = info["arch"].asString() == "x64" ? 202 : 203;
    const QString text = recolourLinks(paragraph(StrTable::LoadStr(201)) + kSpacer +
                                       paragraph(StrTable::LoadStr(archRow)) + kSpacer +
                                       paragraph(StrTable::LoadStr(205)));
    return showMsgSheet(QString(), text, {StrTable::LoadStr(17), QString()}, parent,
                        VaneMessageSheet::Information) == QMessageBox::Ok;
}
