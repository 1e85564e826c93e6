#pragma once

#include "ui-agent/common/quen_message_sheet.h"

#include <QString>

#include <string>

class PObject;
class QWidget;

// Dialogs that several windows share. Each blocks in a nested event loop
// until the user answers.

// Asks for a one-time code in a sheet over the parent's window. 0 with the
// entered text in `code` after Ok; -1 with `code` untouched otherwise.
int getOtp(QWidget *parent, QString &code);

// The application's message sheet over the parent's window; the text goes in
// as given (callers bring their own paragraphs). The title is not shown.
// Returns the standard button that closed the sheet, or 0.
int showMsgSheet(const QString &title, const QString &text, const MsgBoxCustomBtnText &captions,
                 QWidget *parent, QuenMessageSheet::MessageType type);
int showConfirmMsgSheet(const QString &title, const QString &text,
                        const MsgBoxCustomBtnText &captions, QWidget *parent);
int showInformMsgSheet(const QString &title, const QString &text,
                       const MsgBoxCustomBtnText &captions, QWidget *parent);

// The certificate codes of a failed link: not trusted, changed, issued to
// another host.
constexpr int kSslVerifyFail = 53252;
constexpr int kSslChanged = 53253;
constexpr int kSslHostnameMismatch = 53254;
bool isCodeSslWarn(int code);

// Warns about the server certificate named in the failed link's reply and
// asks whether to go on; true only when the user chose to.
bool showSslWarnAndGetConfirmInput(int code, QWidget *parent, const PObject &reply);

// "domain/user" or "domain\user" (the last slash wins over any backslash)
// into its parts; without either the domain becomes empty.
void parseUserName(std::string &user, std::string &domain);
// Splits at the last occurrence of a one-character delimiter; without it
// both parts are the whole text.
void parsingByDelimiter(const std::string &text, std::string &before, std::string &after,
                        std::string delimiter);
void addSpanTag(QString &text);

// Information about macOS permissions; true when closed with Ok.
bool showFDAWarnMsg(QWidget *parent, const PObject &info);
bool showKextWarnMsg(QWidget *parent, const PObject &info);
