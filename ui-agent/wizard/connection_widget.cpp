/*
 * Builds the connection page's address, user name and password fields and its proxy button, and
 * keeps a ConnectionInfo record beside them. getConnectionInfo copies the fields, the fixed port
 * and the held proxy into that record. The one-time code and certificate flags stay as
 * setConnectionInfo or callers holding the returned pointer left them. Each change to the address
 * or user name re-emits whether Connect may be enabled.
 */
#include "ui-agent/wizard/connection_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/error_mark.h"
#include "ui-agent/input-dialog/proxy_setting_widget.h"
#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"

#include <QLineEdit>
#include <QVBoxLayout>

namespace {

constexpr int kServerPort = 5510;

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

ConnectionWidget::ConnectionWidget(const vaneui::ConnectionInfo &info, QWidget *parent)
    : QWidget(parent) {
    m_layout = new QVBoxLayout(this);
    m_address = new QLineEdit;
    m_address->setObjectName(QStringLiteral("address"));
    m_address->setPlaceholderText(StrTable::LoadStr(30));
    m_username = new QLineEdit;
    m_username->setObjectName(QStringLiteral("username"));
    m_username->setPlaceholderText(StrTable::LoadStr(115));
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setPlaceholderText(StrTable::LoadStr(85));
    m_proxyButton = new VaneButton(StrTable::LoadStr(222), VaneButtonCancel);

    for (QLineEdit *field : {m_address, m_username, m_password}) {
        field->setStyleSheet(getStyleSheet("component.lineedit"));
        // All three fields share one style and a fixed 410 by 28 point size, scaled for the
        // display.
        field->setFixedSize(scaled(410), scaled(28));
    }
    m_password->setEchoMode(QLineEdit::Password);

    m_layout->setSpacing(scaled(4));
    // Wide side margins centre the 410-point fields in the page.
    m_layout->setContentsMargins(scaled(105), scaled(56), scaled(105), 0);
    m_layout->setAlignment(Qt::AlignTop);
    m_layout->addWidget(m_address);
    m_layout->addWidget(m_username);
    m_layout->addWidget(m_password);
    m_layout->addWidget(m_proxyButton);
    // Tab moves through the fields in the order they are laid out.
    setTabOrder(m_address, m_username);
    setTabOrder(m_username, m_password);
    setTabOrder(m_password, m_proxyButton);

    connect(m_address, &QLineEdit::textChanged, this, &ConnectionWidget::slotAddressChanged);
    connect(m_username, &QLineEdit::textChanged, this, &ConnectionWidget::slotUsernameChanged);
    connect(m_proxyButton, &QPushButton::clicked, this,
            &ConnectionWidget::slotShowProxySettingDialog);

    m_address->setText(info.address);
    m_username->setText(info.username);
    m_password->setText(info.password);
    m_proxy = keepingHeldProxyPassword(info.proxy);
}

vaneui::ConnectionInfo *ConnectionWidget::getConnectionInfo() {
    m_info.address = m_address->text();
    m_info.username = m_username->text();
    m_info.password = m_password->text();
    // Always false: the password is taken from the field as it stands, even when empty.
    m_info.password_unchanged = false;
    m_info.port = kServerPort;
    m_info.proxy = m_proxy;
    // Points at the member, so it stays valid as long as the widget does, and the next call
    // overwrites it.
    return &m_info;
}

void ConnectionWidget::setConnectionInfo(const vaneui::ConnectionInfo &info) {
    // setText emits textChanged when the text differs, which clears the address error mark and
    // re-checks the Connect button.
    m_address->setText(info.address);
    m_username->setText(info.username);
    m_info.otp = info.otp;
    m_info.renew_ssl_signature = info.renew_ssl_signature;
    m_info.ssl_allow_untrust = info.ssl_allow_untrust;
    // The password is not carried over from info; it must be typed again.
    m_password->clear();
    m_proxy = keepingHeldProxyPassword(info.proxy);
}

void ConnectionWidget::clearConnectionInfo() {
    m_proxy.clear();
    // Drops the code and certificate flags along with the rest, unlike setConnectionInfo.
    m_info.clear();
    m_address->clear();
    m_username->clear();
    m_password->clear();
}

void ConnectionWidget::checkInput() {
    // Both fields must be non-empty: an address with an empty user name gives false. A space
    // counts as text.
    emit sigChangeConnectButtonState(!m_address->text().isEmpty() && !m_username->text().isEmpty());
}

void ConnectionWidget::slotAddressChanged() {
    // Any edit to the address removes its error mark.
    setErrorMark(m_address, false);
    checkInput();
}

void ConnectionWidget::slotUsernameChanged() {
    checkInput();
}

void ConnectionWidget::slotShowProxySettingDialog() {
    runProxySettingDialog(m_proxy);
}
