/*
 * Builds a modal dialog that holds the four permission pages in one stack, indexed by PageType,
 * and walks the user through only the pages the caller marks as missing. setPages must run before
 * showFirstPage: it fills m_pages in a fixed order, and m_position is an index into that list.
 * What the footer button does depends on the stack's current index: it asks the hub to check full
 * disk access, opens the shut-down dialog, or moves on. The page being shown sets the button's
 * visibility and text through the wizard's own signals. When the last page is passed, the wizard
 * asks the hub for the connection info and hides.
 */
#include "ui-agent/privilege-wizard/privilege_wizard.h"

#include "core/lib/log/logger.h"
#include "macsim/host_root.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/window_settings.h"
#include "ui-agent/privilege-wizard/full_disk_access_widget.h"
#include "ui-agent/privilege-wizard/kernel_extension_widget.h"
#include "ui-agent/privilege-wizard/secure_level_widget.h"
#include "ui-agent/privilege-wizard/secure_token_widget.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_footbar.h"
#include "widgets/vane_screen_fit.h"

#include <QProcess>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

constexpr const char *kComponent = "default_component";
// The value of m_code for which the kernel extension page keeps its footer button visible.
constexpr int kMacOS10 = 1;

} // namespace

// initialize runs first, so the pages and the footer exist before the title, flags and style sheet
// are applied to them.
PrivilegeWizard::PrivilegeWizard(int code, QWidget *parent) : QWidget(parent), m_code(code) {
    initialize();
    setWindowTitle(StrTable::LoadStr(9));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
    setStyleSheet(getStyleSheet("permission_wizard"));
}

void PrivilegeWizard::initialize() {
    m_stack = new QStackedWidget(this);
    m_secureTokenPage = new SecureTokenWidget(this);
    m_fullDiskAccessPage = new FullDiskAccessWidget(m_code, this);
    m_secureLevelPage = new SecureLevelWidget(this);
    m_kernelExtensionPage = new KernelExtensionWidget(m_code, this);
    // Pages are inserted at indexes 0 to 3 in increasing order, so each page lands at its enum
    // value. currentPageType and slotNextClicked read the stack index as a PageType, so inserting
    // out of order would mix the pages up.
    m_stack->insertWidget(SecureTokenPage, m_secureTokenPage);
    m_stack->insertWidget(FullDiskAccessPage, m_fullDiskAccessPage);
    m_stack->insertWidget(SecureLevelPage, m_secureLevelPage);
    m_stack->insertWidget(KernelExtensionPage, m_kernelExtensionPage);

    // The button is made without a parent; the footbar takes it through pushRightWidget.
    m_button = new VaneButton(StrTable::LoadStr(14), VaneButtonApply);
    m_button->setObjectName(QStringLiteral("next"));
    m_footer = new VaneFootbar(this);
    m_footer->pushRightWidget(m_button);
    m_footer->init();

    // On a screen smaller than the wizard its content scrolls.
    m_layout = new QVBoxLayout(VaneScreenFit::install(this));
    m_layout->setContentsMargins(20, 20, 20, 20);
    m_layout->setSpacing(0);
    m_layout->addWidget(m_stack);
    m_layout->addWidget(m_footer);

    // The three button signals are connected to the wizard's own slots, so any code that emits
    // them changes the footer button.
    connect(m_button, &QPushButton::clicked, this, &PrivilegeWizard::slotNextClicked);
    connect(this, &PrivilegeWizard::sigChangeButtonState, this,
            &PrivilegeWizard::slotChangeButtonState);
    connect(this, &PrivilegeWizard::sigChangeButtonVisibility, this,
            &PrivilegeWizard::slotChangeButtonVisibility);
    connect(this, &PrivilegeWizard::sigChangeButtonString, this,
            &PrivilegeWizard::slotChangeButtonString);
    // These connections only forward signals to the shared hub; the wizard does not wait for any
    // answer.
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    connect(this, &PrivilegeWizard::sigGetConnectionInfoSkipTest, hub,
            &GlobalConnecter::sigGetConnectionInfoSkipTest);
    connect(this, &PrivilegeWizard::sigCheckFullDiskAccess, hub,
            &GlobalConnecter::sigCheckFullDiskAccess);
    connect(m_secureTokenPage, &SecureTokenWidget::sigCreateSecureToken, hub,
            &GlobalConnecter::sigCreateSecureToken);
}

// Pages are only appended, so a second call adds them again. With all four checks false the order
// is FullDiskAccess, SecureLevel, KernelExtension, SecureToken.
void PrivilegeWizard::setPages(bool secureTokenOk, bool fullDiskAccessOk, bool secureLevelOk,
                               bool kernelExtensionOk) {
    if (!fullDiskAccessOk) {
        m_pages.append(FullDiskAccessPage);
    }
    if (!secureLevelOk) {
        m_pages.append(SecureLevelPage);
    }
    if (!kernelExtensionOk) {
        m_pages.append(KernelExtensionPage);
    }
    // The token can only be created once the other permissions are in place.
    if (!secureTokenOk) {
        m_pages.append(SecureTokenPage);
    }
}

// The flag reaches the token page only when that page is shown, so a later change applies the next
// time it is shown.
void PrivilegeWizard::setLoginUserFileFault(bool hasPermission) {
    m_hasPermission = hasPermission;
}

int PrivilegeWizard::currentPageType() const {
    return m_stack->currentIndex();
}

void PrivilegeWizard::showFirstPage() {
    // The position is reset even when the list is empty. In that case the wizard stays hidden, and
    // a later goNextPage finishes at once.
    m_position = 0;
    if (m_pages.isEmpty()) {
        // Nothing is missing: there is no page to show.
        return;
    }
    showPageByType(m_pages.first());
}

// This does not move m_position. FullDiskAccess leaves the button text as it was, so that page
// shows whatever text the previous page left.
void PrivilegeWizard::showPageByType(PageType type) {
    switch (type) {
    case SecureTokenPage:
        m_secureTokenPage->setLoginUserFileFault(m_hasPermission);
        m_stack->setCurrentIndex(type);
        emit sigChangeButtonVisibility(false);
        break;
    case FullDiskAccessPage:
        m_stack->setCurrentIndex(type);
        emit sigChangeButtonVisibility(true);
        break;
    case SecureLevelPage:
        m_stack->setCurrentIndex(type);
        emit sigChangeButtonVisibility(true);
        emit sigChangeButtonString(StrTable::LoadStr(18));
        break;
    case KernelExtensionPage:
        m_stack->setCurrentIndex(type);
        // From macOS 11 the extension loads only after a restart.
        emit sigChangeButtonVisibility(m_code == kMacOS10);
        emit sigChangeButtonString(StrTable::LoadStr(14));
        break;
    // An unknown type is logged, but the wizard is still shown with the page it had.
    default:
        VANE_LOG(ERROR, kComponent, "incorrect type for showPageByType: (%d)",
                 static_cast<int>(type));
        break;
    }
    show();
    raise();
}

void PrivilegeWizard::goNextPage() {
    // With three pages, positions 0 and 1 advance and position 2 finishes. With no pages, size
    // minus 1 is -1, so the wizard finishes at once.
    if (m_position >= m_pages.size() - 1) {
        emit sigGetConnectionInfoSkipTest();
        hide();
        return;
    }
    ++m_position;
    showPageByType(m_pages.at(m_position));
}

void PrivilegeWizard::slotNextClicked() {
    // This dispatches on the visible page, not on m_pages. The full disk access page does not
    // advance here: it asks for a check, and goNextPage is called only once access is granted.
    switch (m_stack->currentIndex()) {
    case SecureLevelPage:
        popOutShutdownDialog();
        break;
    case FullDiskAccessPage:
        emit sigCheckFullDiskAccess();
        break;
    default:
        goNextPage();
        break;
    }
}

// The osascript path is mapped through hostPath and started detached, so the wizard does not wait
// for the script.
void PrivilegeWizard::popOutShutdownDialog() {
    const QString program =
        QString::fromStdString(macsim::hostPath(WindowSettings::osascriptPath().toStdString()));
    // The user must not be left without the wizard and without the dialog.
    if (!QProcess::startDetached(
            program, {QStringLiteral("-e"),
                      QString::fromUtf8("tell application \"loginwindow\" to "
                                        "\xC2\xAB" "event aevtrsdn" "\xC2\xBB")})) {
        VANE_LOG(WARNING, kComponent, "Cannot start %s for the shut-down dialog",
                 program.toUtf8().constData());
        return;
    }
    // The wizard hides only after the script has started; if the start fails, the wizard stays
    // open.
    hide();
}

void PrivilegeWizard::slotChangeButtonState(bool enabled) {
    m_button->setEnabled(enabled);
}

void PrivilegeWizard::slotChangeButtonVisibility(bool visible) {
    m_button->setVisible(visible);
}

void PrivilegeWizard::slotChangeButtonString(QString string) {
    m_button->setText(string);
}
