/*
 * Builds and drives the proxy settings form: three mode buttons (one hidden), server and port
 * fields, an authentication box and an account row, whose enabled states follow the chosen mode
 * and the box. fill loads a stored ProxyInfo, and getProxyInfo rebuilds one from the controls.
 * internalValidate and performValidateFail gate OK and mark the faulty fields. A password the
 * daemon holds stays unseen: an empty, unmodified password field stands for it through
 * proxy_password_unchanged. runProxySettingDialog wraps the form in a UserInputDialog and copies
 * the result back only on an accepted OK.
 */
#include "ui-agent/input-dialog/proxy_setting_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/common/ui_dialogs.h"
#include "ui-agent/input-dialog/error_mark.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"
#include "widgets/vane_check_box.h"
#include "widgets/vane_radio_button.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <string>

namespace {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// An empty domain gives the bare user name; e.g. domain "corp" with user "ann" gives "corp\ann",
// while user "a\b" gives "corp/a\b".
QString joinedAccount(const QString &domain, const QString &user) {
    if (domain.isEmpty()) {
        return user;
    }
    // Shown the way it reads back: the split happens at the last "/" when
    // there is one, so a name with a backslash, or a domain with a "/",
    // needs the "/" between them to come back as the same two parts.
    const bool slash = user.contains(QLatin1Char('\\')) || domain.contains(QLatin1Char('/'));
    return domain + (slash ? QLatin1Char('/') : QLatin1Char('\\')) + user;
}

} // namespace

int parseProxyPort(const QString &text) {
    // More than five characters cannot be a port, and the limit keeps toInt far from overflow;
    // e.g. "65536" passes these checks and fails the range test, while "080" gives 80.
    if (text.isEmpty() || text.size() > 5) {
        return 0;
    }
    // Any non-digit, such as a sign or a space, gives 0, so only plain decimal text reaches toInt.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return 0;
        }
    }
    const int port = text.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

vaneui::ProxyInfo keepingHeldProxyPassword(vaneui::ProxyInfo proxy) {
    // Only a held password whose text is absent is kept; a record that carries a password, or
    // holds none, passes through as it is.
    if (proxy.has_proxy_password && proxy.proxy_password.isEmpty()) {
        proxy.proxy_password_unchanged = true;
    }
    return proxy;
}

ProxySettingWidget::ProxySettingWidget(QWidget *parent) : UserInputWidget(parent) {
    initialize();
}

ProxySettingWidget::ProxySettingWidget(const vaneui::ProxyInfo &info, QWidget *parent)
    : UserInputWidget(parent) {
    initialize();
    fill(info);
}

// The controls exist before bindSignal and initLayout, and the initial checks come last, so the
// toggled slots run with every control in place: checking No proxy disables the server, port, box
// and account rows.
void ProxySettingWidget::initialize() {
    m_noProxy = new VaneRadioButton(StrTable::LoadStr(226), this);
    m_sysProxy = new VaneRadioButton(StrTable::LoadStr(227), this);
    m_manualProxy = new VaneRadioButton(StrTable::LoadStr(225), this);
    m_serverCaption = new QLabel(StrTable::LoadStr(223), this);
    m_portCaption = new QLabel(StrTable::LoadStr(224), this);
    m_userCaption = new QLabel(StrTable::LoadStr(221), this);
    m_passwordCaption = new QLabel(StrTable::LoadStr(220), this);
    m_server = new QLineEdit(this);
    m_port = new QLineEdit(this);
    m_auth = new VaneCheckBox(StrTable::LoadStr(219), this);
    m_user = new QLineEdit(this);
    m_password = new QLineEdit(this);

    m_server->setObjectName(QStringLiteral("proxy_server"));
    m_port->setObjectName(QStringLiteral("proxy_port"));
    m_user->setObjectName(QStringLiteral("proxy_username"));
    m_password->setObjectName(QStringLiteral("proxy_password"));
    for (QLineEdit *field : {m_server, m_port, m_user, m_password}) {
        field->setContextMenuPolicy(Qt::NoContextMenu);
        field->setAttribute(Qt::WA_MacShowFocusRect, false);
        field->setStyleSheet(getStyleSheet("component.lineedit"));
    }
    const std::pair<QLabel *, QLineEdit *> captioned[] = {{m_serverCaption, m_server},
                                                          {m_portCaption, m_port},
                                                          {m_userCaption, m_user},
                                                          {m_passwordCaption, m_password}};
    // Each caption becomes the buddy of its field, takes its own text as its accessible name, and
    // gets one fixed caption size.
    for (const auto &pair : captioned) {
        pair.first->setBuddy(pair.second);
        pair.first->setAccessibleName(pair.first->text());
        pair.first->setStyleSheet(getStyleSheet("normal_text"));
        pair.first->setFixedSize(scaled(150), scaled(32));
    }
    // The radio buttons and the check box style themselves.
    m_auth->setFixedSize(scaled(500), scaled(32));
    m_server->setFixedSize(scaled(150), scaled(28));
    m_port->setFixedSize(scaled(50), scaled(28));
    m_user->setFixedSize(scaled(150), scaled(28));
    m_password->setFixedSize(scaled(150), scaled(28));
    for (VaneRadioButton *mode : {m_noProxy, m_sysProxy, m_manualProxy}) {
        // The size hint as the minimum keeps the fixed-width form from squeezing a button below
        // its label.
        mode->setMinimumSize(mode->sizeHint());
    }
    m_password->setEchoMode(QLineEdit::Password);

    bindSignal();
    initLayout();

    m_noProxy->setChecked(true);
    m_auth->setChecked(false);
}

void ProxySettingWidget::bindSignal() {
    connect(m_noProxy, &QAbstractButton::toggled, this, &ProxySettingWidget::setToggledNoUseProxy);
    connect(m_sysProxy, &QAbstractButton::toggled, this,
            &ProxySettingWidget::setToggledUseSysProxy);
    connect(m_manualProxy, &QAbstractButton::toggled, this,
            &ProxySettingWidget::setToggledManualProxy);
    connect(m_auth, &QAbstractButton::toggled, this, &ProxySettingWidget::setToggledPasswd);
    // Any change of mode or of the box clears every error mark; a mode switch does so once for the
    // button turned off and once for the one turned on.
    for (QAbstractButton *toggle :
         {static_cast<QAbstractButton *>(m_noProxy), static_cast<QAbstractButton *>(m_sysProxy),
          static_cast<QAbstractButton *>(m_manualProxy), static_cast<QAbstractButton *>(m_auth)}) {
        connect(toggle, &QAbstractButton::toggled, this, &ProxySettingWidget::clearError);
    }
}

void ProxySettingWidget::initLayout() {
    auto *grid = new QGridLayout;
    grid->setSpacing(0);
    grid->setContentsMargins(scaled(30), 0, 0, 0);
    grid->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(m_serverCaption, 0, 0);
    grid->addWidget(m_server, 0, 1);
    grid->addWidget(m_portCaption, 1, 0);
    grid->addWidget(m_port, 1, 1);
    grid->addWidget(m_auth, 2, 1);
    grid->addWidget(m_userCaption, 3, 0);
    grid->addWidget(m_user, 3, 1);
    grid->addWidget(m_passwordCaption, 4, 0);
    grid->addWidget(m_password, 4, 1);

    // The system proxy button is left out of the column; as a child of the form it would otherwise
    // still show, hence the hide below.
    auto *column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->addWidget(m_noProxy);
    column->addSpacing(scaled(10));
    column->addWidget(m_manualProxy);
    column->addSpacing(scaled(4));
    column->addLayout(grid);
    // Only a stored setting selects the system's proxy; the user cannot.
    m_sysProxy->hide();
    setFixedWidth(scaled(608));
}

void ProxySettingWidget::fill(const vaneui::ProxyInfo &info) {
    // System proxy wins when both flags are set; with neither, No proxy stays checked from
    // initialize. Each setChecked fires the toggled slots that set the enabled states.
    if (info.use_sys_proxy) {
        m_sysProxy->setChecked(true);
    } else if (info.use_proxy) {
        m_manualProxy->setChecked(true);
    }
    m_server->setText(info.proxy_ip);
    // A zero port leaves the field empty rather than showing "0".
    m_port->setText(info.proxy_port != 0 ? QString::number(info.proxy_port) : QString());
    // The box is only ever ticked here, never cleared; with No proxy selected it stays disabled,
    // and setToggledPasswd keeps the account locked.
    if (info.active_auth) {
        m_auth->setChecked(true);
    }
    // Without a user name the password field stays empty, even if the record carries a password.
    if (!info.proxy_username.isEmpty()) {
        m_user->setText(joinedAccount(info.proxy_domain, info.proxy_username));
        m_password->setText(info.proxy_password);
    }
    // Remembered so getProxyInfo can report the held password and whether an untouched field keeps
    // it.
    m_hasHeldPassword = info.has_proxy_password;
}

vaneui::ProxyInfo ProxySettingWidget::getProxyInfo() const {
    vaneui::ProxyInfo info;
    info.use_proxy = m_manualProxy->isChecked();
    info.use_sys_proxy = m_sysProxy->isChecked();
    info.proxy_ip = m_server->text();
    info.proxy_port = parseProxyPort(m_port->text());
    info.proxy_password = m_password->text();
    info.active_auth = m_auth->isChecked();
    std::string user = m_user->text().toStdString();
    std::string domain;
    // The joined text goes to parseUserName with an empty domain string, and both strings are read
    // back as the two parts.
    parseUserName(user, domain);
    info.proxy_username = QString::fromStdString(user);
    info.proxy_domain = QString::fromStdString(domain);
    info.has_proxy_password = m_hasHeldPassword;
    // E.g. with a held password and an empty field never edited, unchanged is true; typing and
    // then deleting sets isModified, so the same empty field then counts as a new, empty password.
    info.proxy_password_unchanged = keepsHeldPassword();
    return info;
}

bool ProxySettingWidget::keepsHeldPassword() const {
    return m_hasHeldPassword && m_password->text().isEmpty() && !m_password->isModified();
}

bool ProxySettingWidget::passwordMissing() const {
    // An empty field is acceptable only while it stands for the held password.
    return m_password->text().isEmpty() && !keepsHeldPassword();
}

bool ProxySettingWidget::authenticationError() const {
    // Only a ticked box can fail: on an empty user name or on a missing password.
    return m_auth->isChecked() && (m_user->text().isEmpty() || passwordMissing());
}

bool ProxySettingWidget::internalValidate() {
    // Manual mode needs a server, a valid port and complete authentication; system mode checks
    // only the authentication; No proxy always passes.
    if (m_manualProxy->isChecked()) {
        return !m_server->text().isEmpty() && parseProxyPort(m_port->text()) != 0 &&
               !authenticationError();
    }
    return !(m_sysProxy->isChecked() && authenticationError());
}

void ProxySettingWidget::performValidateFail() {
    if (m_manualProxy->isChecked()) {
        setLineEditError(m_server);
        // The port is marked by its parsed value, so "0" or "70000" is marked too, not only empty
        // text.
        setErrorMark(m_port, parseProxyPort(m_port->text()) == 0);
    }
    // The account fields are checked only while the box counts; the password is marked by
    // passwordMissing, so an empty field standing for the held password stays unmarked.
    if (m_auth->isChecked() && m_auth->isEnabled()) {
        setLineEditError(m_user);
        setErrorMark(m_password, passwordMissing());
    }
}

// True for manual mode, false for No proxy: server, port and box change together, then the account
// rows; callers that know the box state narrow the account rows afterwards.
void ProxySettingWidget::setProxyGroupStatus(bool enabled) {
    for (QWidget *control :
         {static_cast<QWidget *>(m_serverCaption), static_cast<QWidget *>(m_server),
          static_cast<QWidget *>(m_portCaption), static_cast<QWidget *>(m_port),
          static_cast<QWidget *>(m_auth)}) {
        control->setEnabled(enabled);
    }
    setProxyUserStatus(enabled);
}

// Its caller passes the inverse of the system button's state: false disables server and port but
// enables the box and the account rows.
void ProxySettingWidget::setSysProxyGroupStatus(bool enabled) {
    for (QWidget *control :
         {static_cast<QWidget *>(m_serverCaption), static_cast<QWidget *>(m_server),
          static_cast<QWidget *>(m_portCaption), static_cast<QWidget *>(m_port)}) {
        control->setEnabled(enabled);
    }
    m_auth->setEnabled(!enabled);
    setProxyUserStatus(!enabled);
}

void ProxySettingWidget::setProxyUserStatus(bool enabled) {
    for (QWidget *control :
         {static_cast<QWidget *>(m_userCaption), static_cast<QWidget *>(m_user),
          static_cast<QWidget *>(m_passwordCaption), static_cast<QWidget *>(m_password)}) {
        control->setEnabled(enabled);
    }
}

void ProxySettingWidget::setToggledNoUseProxy(bool on) {
    setProxyGroupStatus(!on);
}

void ProxySettingWidget::setToggledUseSysProxy(bool on) {
    // Selecting the system proxy disables server and port and enables the box; leaving it
    // re-enables them and disables the box. Either way the account rows then follow the box.
    setSysProxyGroupStatus(!on);
    setProxyUserStatus(m_auth->isChecked());
}

void ProxySettingWidget::setToggledManualProxy(bool on) {
    // The account rows follow the box only after the group call has set them to the mode's state.
    setProxyGroupStatus(on);
    setProxyUserStatus(m_auth->isChecked());
}

void ProxySettingWidget::setToggledPasswd(bool on) {
    // A stored setting may tick the box while No proxy is selected; the
    // account stays locked then, as the box itself is.
    setProxyUserStatus(on && m_auth->isEnabled());
}

void ProxySettingWidget::clearError() {
    // All four fields are cleared, whichever control changed.
    for (QLineEdit *field : {m_port, m_server, m_user, m_password}) {
        clearLineEditError(field);
    }
}

void ProxySettingWidget::clearLineEditError(QLineEdit *field) {
    setErrorMark(field, false);
}

void ProxySettingWidget::setLineEditError(QLineEdit *field) {
    setErrorMark(field, field->text().isEmpty());
}

void runProxySettingDialog(vaneui::ProxyInfo &proxy) {
    // The body gets no parent here; it is placed into the dialog's layout.
    auto *body = new ProxySettingWidget(proxy, nullptr);
    UserInputDialog dialog(body, nullptr);
    dialog.setDescription(QString());
    dialog.setWindowTitle(StrTable::LoadStr(228));
    dialog.setFixedSize(scaled(620), scaled(410));
    // On OK the dialog checks the body first, so the lambda only ever copies acceptable input.
    // quit sets the dialog's quit flag before slotOk would show the processing sheet, so no sheet
    // appears. The references stay valid because exec blocks until the dialog closes.
    QObject::connect(&dialog, &UserInputDialog::sigOkClicked, &dialog, [&proxy, body, &dialog] {
        proxy = body->getProxyInfo();
        dialog.quit();
    });
    dialog.exec();
}
