/*
 * Builds the connection editor body on top of the account form: it inserts an address row above
 * the inherited account and password rows, appends a proxy button below them, fills the fields
 * from the stored record and locks the account and password. The proxy settings live in a private
 * copy that the proxy dialog edits in place. getConnectionInfo then assembles the record from the
 * address, the locked account and that copy, with a fixed port and an empty password flagged as
 * unchanged. Validation is narrowed to the address alone.
 */
#include "ui-agent/input-dialog/edit_connection_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/error_mark.h"
#include "ui-agent/input-dialog/proxy_setting_widget.h"
#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

constexpr int kServerPort = 5510;

// What the locked password field shows; it stands for nothing.
const char kPasswordMask[] = "********";

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

EditConnectionWidget::EditConnectionWidget(const vaneui::ConnectionInfo &info, QWidget *parent)
    : InputAccountWidget(parent) {
    m_address = new QLineEdit;
    m_address->setObjectName(QStringLiteral("address"));
    m_address->setStyleSheet(getStyleSheet("component.lineedit"));
    m_address->setFixedSize(scaled(300), scaled(30));
    auto *addressRow = new QHBoxLayout;
    addressRow->addWidget(new QLabel(StrTable::LoadStr(30)));
    addressRow->addStretch();
    addressRow->addWidget(m_address);
    // Index 0 puts the address row above the account and password rows that the base class added.
    m_rows->insertLayout(0, addressRow);
    m_proxyButton = new VaneButton(StrTable::LoadStr(222), VaneButtonCancel);
    m_rows->addWidget(m_proxyButton);

    // A record that says a password is held but carries none gets it marked unchanged, so an
    // editor the user leaves alone keeps the daemon's.
    m_proxy = keepingHeldProxyPassword(info.proxy);
    m_account->setText(info.username);
    m_address->setText(info.address);
    m_password->setText(QString::fromLatin1(kPasswordMask));
    m_account->setEnabled(false);
    m_password->setEnabled(false);

    connect(m_address, &QLineEdit::editingFinished, this, &InputAccountWidget::slotCheckInputEmpty);
    connect(m_proxyButton, &QPushButton::clicked, this,
            &EditConnectionWidget::slotShowProxySettingDialog);
    reorderTabFocus();
}

vaneui::ConnectionInfo *EditConnectionWidget::getConnectionInfo() {
    m_info.address = m_address->text();
    m_info.username = m_account->text();
    // The daemon keeps the password it holds; the mask is never sent.
    m_info.password = QLatin1String("");
    m_info.password_unchanged = true;
    // The port is never taken from the record or a field; every edited link gets this one.
    m_info.port = kServerPort;
    m_info.otp = QLatin1String("");
    m_info.proxy = m_proxy;
    return &m_info;
}

bool EditConnectionWidget::internalValidate() {
    return !m_address->text().isEmpty();
}

void EditConnectionWidget::performValidateFail() {
    setErrorMark(m_address, m_address->text().isEmpty());
}

void EditConnectionWidget::reorderTabFocus() {
    setTabOrder(m_address, m_account);
    setTabOrder(m_account, m_password);
    setTabOrder(m_password, m_proxyButton);
}

void EditConnectionWidget::slotShowProxySettingDialog() {
    runProxySettingDialog(m_proxy);
}
