/*
 * Builds the secure-token prompt: a description, an account row and a masked password row. When
 * the logged-in user has the permission, the account is filled with that user's name and locked.
 * OK accepts whenever the account holds text, even with an empty password. Leaving a field, or a
 * refused OK, marks each empty field through the "error" property.
 */
#include "ui-agent/input-dialog/secure_token_ask_widget.h"

#include "ui-agent/common/str_table.h"
#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// The logged-in user's account name: the session's USER, or, where that is
// not set (a program started by launchd), the password database's entry.
QString loginUserName() {
    // An empty USER counts as unset and falls through to the password database.
    if (const char *user = std::getenv("USER"); user != nullptr && *user != '\0') {
        return QString::fromLocal8Bit(user);
    }
    // The entry is looked up for the real user id; when none is found the name is empty, so a
    // locked account stays empty and OK is refused.
    if (const passwd *entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    return QString();
}

} // namespace

SecureTokenAskWidget::SecureTokenAskWidget(bool hasPermission, QWidget *parent)
    : UserInputWidget(parent), m_hasPermission(hasPermission) {
    m_description = new QLabel(StrTable::LoadStr(251), this);
    m_description->setWordWrap(true);
    auto *accountCaption = new QLabel(StrTable::LoadStr(115), this);
    auto *passwordCaption = new QLabel(StrTable::LoadStr(85), this);
    m_account = new QLineEdit(this);
    m_account->setObjectName(QStringLiteral("account"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    for (QLineEdit *field : {m_account, m_password}) {
        field->setStyleSheet(getStyleSheet("component.lineedit"));
        field->setFixedSize(scaled(300), scaled(30));
    }

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_description);
    auto *accountRow = new QHBoxLayout;
    accountRow->addWidget(accountCaption);
    accountRow->addStretch();
    accountRow->addWidget(m_account);
    layout->addLayout(accountRow);
    auto *passwordRow = new QHBoxLayout;
    passwordRow->addWidget(passwordCaption);
    passwordRow->addStretch();
    passwordRow->addWidget(m_password);
    layout->addLayout(passwordRow);

    if (m_hasPermission) {
        m_account->setText(loginUserName());
        m_account->setEnabled(false);
    }

    QPalette white = palette();
    white.setBrush(QPalette::All, backgroundRole(), QBrush(Qt::white));
    setPalette(white);
    setAutoFillBackground(true);

    connect(m_account, &QLineEdit::editingFinished, this,
            &SecureTokenAskWidget::slotCheckInputEmpty);
    connect(m_password, &QLineEdit::editingFinished, this,
            &SecureTokenAskWidget::slotCheckInputEmpty);
}

QString SecureTokenAskWidget::getAccount() const {
    return m_account->text();
}

QString SecureTokenAskWidget::getPassword() const {
    return m_password->text();
}

bool SecureTokenAskWidget::internalValidate() {
    // The daemon judges the password; an empty one is its to refuse.
    return !m_account->text().isEmpty();
}

void SecureTokenAskWidget::performValidateFail() {
    // This runs only for an empty account, yet the password is marked as well when it is empty.
    setLineEditError(m_account);
    setLineEditError(m_password);
}

void SecureTokenAskWidget::setLineEditError(QLineEdit *field) {
    // Unpolishing before polishing drops the old style, so the new property value takes effect in
    // the style sheet.
    field->setProperty("error", field->text().isEmpty());
    field->style()->unpolish(field);
    field->style()->polish(field);
    field->update();
}

void SecureTokenAskWidget::slotCheckInputEmpty() {
    // A direct call has no sender and a sender that is not a line edit fails the cast; in both
    // cases nothing is marked.
    if (auto *field = qobject_cast<QLineEdit *>(sender())) {
        setLineEditError(field);
    }
}
