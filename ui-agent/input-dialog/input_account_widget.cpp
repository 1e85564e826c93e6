/*
 * Provides the user name and password form that other bodies extend. It builds two fixed-size
 * captioned rows in m_rows, which subclasses may add to. An empty field is marked as an error both
 * when the user leaves it and when performValidateFail runs after a refused OK. internalValidate
 * accepts only when both fields hold text.
 */
#include "ui-agent/input-dialog/input_account_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/error_mark.h"
#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// The caption sits at the left and the stretch pushes the field to the right edge, so the fields
// of stacked rows line up.
QHBoxLayout *captionedRow(const QString &caption, QLineEdit *field) {
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(caption));
    row->addStretch();
    row->addWidget(field);
    return row;
}

} // namespace

InputAccountWidget::InputAccountWidget(QWidget *parent) : UserInputWidget(parent) {
    m_account = new QLineEdit;
    m_account->setObjectName(QStringLiteral("username"));
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("password"));
    for (QLineEdit *field : {m_account, m_password}) {
        field->setStyleSheet(getStyleSheet("component.lineedit"));
        field->setFixedSize(scaled(300), scaled(30));
    }
    // Only the password row masks its text; the account stays readable.
    m_password->setEchoMode(QLineEdit::Password);

    m_rows = new QVBoxLayout(this);
    m_rows->addLayout(captionedRow(StrTable::LoadStr(115), m_account));
    m_rows->addLayout(captionedRow(StrTable::LoadStr(85), m_password));

    QPalette background = palette();
    background.setBrush(QPalette::All, backgroundRole(), QBrush(QColor(QStringLiteral("white"))));
    setPalette(background);

    connect(m_account, &QLineEdit::editingFinished, this, &InputAccountWidget::slotCheckInputEmpty);
    connect(m_password, &QLineEdit::editingFinished, this,
            &InputAccountWidget::slotCheckInputEmpty);
}

QString InputAccountWidget::getAccount() const {
    return m_account->text();
}

QString InputAccountWidget::getPassword() const {
    return m_password->text();
}

bool InputAccountWidget::internalValidate() {
    return !m_account->text().isEmpty() && !m_password->text().isEmpty();
}

void InputAccountWidget::performValidateFail() {
    // Both fields are marked or cleared on each call, so a field corrected since the last refusal
    // loses its mark.
    setLineEditError(m_account);
    setLineEditError(m_password);
}

void InputAccountWidget::setLineEditError(QLineEdit *field) {
    setErrorMark(field, field->text().isEmpty());
}

void InputAccountWidget::slotCheckInputEmpty() {
    // sender() is null when the slot is called directly, and the cast is null for a sender that is
    // not a line edit; either way nothing is marked.
    if (auto *field = qobject_cast<QLineEdit *>(sender())) {
        setLineEditError(field);
    }
}
