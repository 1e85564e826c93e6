/*
 * Runs the link wizard window: a stacked pair of pages, the connection form and the summary page
 * inside a scroll area, under a title and above a footer of buttons. The primary button sends
 * either a connect request or a confirmation through GlobalConnecter's signals. It then blocks in
 * a processing sheet, held in m_sheet, until a page switch or setError quits that sheet. setError
 * chooses between asking for a one-time code, confirming a certificate warning, and showing a
 * plain warning, and it reconnects when needed with the details kept in the connection page's
 * record. m_keepPageOnShow tells showEvent whether the summary page may stay current when the
 * window is shown.
 */
#include "ui-agent/wizard/wizard.h"

#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/ui_dialogs.h"
#include "ui-agent/wizard/connection_widget.h"
#include "ui-agent/wizard/summary_widget.h"
#include "ui-agent/wizard/wizard_title_widget.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_footbar.h"
#include "widgets/vane_icon_button.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"
#include "widgets/vane_screen_fit.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

constexpr int kOtpRequired = 4101;
constexpr int kOtpInvalid = 4102;

// Black with an alpha of 20 out of 255, so the mask dims the wizard only lightly.
const QColor kMaskColour(0, 0, 0, 20);

// With a DPI factor of 1.25, scaled(112) gives 140. Fractions are truncated.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// Gives up a sheet whose event loop may still be on the stack: it is told to
// end now and deleted later, with the mask that holds it.
void giveUp(VaneMessageSheet *sheet) {
    // Hiding the mask clears it from the window right away. Deleting the mask later also deletes
    // the sheet, since the sheet is its child.
    sheet->quit();
    QWidget *holder = sheet->parentWidget();
    if (qobject_cast<VaneMask *>(holder) != nullptr) {
        holder->hide();
        holder->deleteLater();
    } else {
        sheet->deleteLater();
    }
}

} // namespace

Wizard::Wizard(QWidget *parent) : QWidget(parent) {
    setWindowTitle(StrTable::LoadStr(9));
    QPalette background = palette();
    background.setBrush(QPalette::All, backgroundRole(),
                        QBrush(getGlobalImage("wizard_bkg_h", ImageManager::Normal)));
    setPalette(background);
    setAutoFillBackground(true);

    // On a screen smaller than the wizard its content scrolls.
    m_layout = new QVBoxLayout(VaneScreenFit::install(this));
    m_title = new WizardTitleWidget(StrTable::LoadStr(119), StrTable::LoadStr(118), this);
    m_title->setFixedHeight(scaled(112));

    m_pages = new QStackedWidget(this);
    // The connection form starts from an empty record. showConnectionPage later fills it.
    m_connectionPage = new ConnectionWidget(vaneui::ConnectionInfo(), this);
    m_summary = new SummaryWidget(this);
    m_summary->setFixedWidth(scaled(608));
    m_summaryPage = new QScrollArea(this);
    m_summaryPage->setWidget(m_summary);
    m_summaryPage->setWidgetResizable(true);
    m_summaryPage->setStyleSheet(QStringLiteral("QScrollArea { border: none;}") +
                                 getStyleSheet("component.scrollbar"));
    // The connection page is added first, so it is the page shown when the window opens.
    m_pages->addWidget(m_connectionPage);
    m_pages->addWidget(m_summaryPage);

    m_footerShadow = new QLabel(this);
    m_footerShadow->setStyleSheet(getStyleSheet("footer_shadow"));
    m_footerShadow->setFixedHeight(scaled(4));

    m_helpButton = new VaneIconButton(QStringLiteral("bt_help"));
    m_helpButton->setObjectName(QStringLiteral("help"));
    m_helpButton->setFixedSize(scaled(24), scaled(28));
    m_helpButton->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_helpButton);
    menu->setStyleSheet(getStyleSheet("component.menu"));
    menu->setMinimumWidth(scaled(100));
    connect(menu->addAction(StrTable::LoadStr(1)), &QAction::triggered, this,
            &Wizard::sigShowHelpWindow);
    connect(menu->addAction(StrTable::LoadStr(0)), &QAction::triggered, this,
            &Wizard::sigShowAboutWindow);
    m_helpButton->setMenu(menu);

    // The primary button starts with the connection page's text. showSummaryPage and
    // showConnectionPage swap the text when the page changes.
    m_primaryButton = new VaneButton(StrTable::LoadStr(13), VaneButtonApply);
    m_primaryButton->setObjectName(QStringLiteral("primary"));
    m_cancelButton = new VaneButton(StrTable::LoadStr(12), VaneButtonCancel);
    m_cancelButton->setObjectName(QStringLiteral("cancel"));

    m_footer = new VaneFootbar(this);
    m_footer->pushLeftWidget(m_helpButton);
    m_footer->pushRightWidget(m_primaryButton);
    m_footer->pushRightWidget(m_cancelButton);
    m_footer->init();

    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(m_title);
    m_layout->addWidget(m_pages);
    // Keeps the footer at the bottom when the window is taller than its content.
    m_layout->addStretch(1);
    m_layout->addWidget(m_footerShadow);
    m_layout->addWidget(m_footer);

    connect(m_connectionPage, &ConnectionWidget::sigChangeConnectButtonState, this,
            &Wizard::slotChangeConnectButtonState);
    connect(m_primaryButton, &QPushButton::clicked, this, &Wizard::slotConnectClicked);
    connect(m_cancelButton, &QPushButton::clicked, this, &Wizard::slotCancelClicked);
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    connect(this, &Wizard::sigShowAboutWindow, hub, &GlobalConnecter::sigShowAboutWindow);
    connect(this, &Wizard::sigShowHelpWindow, hub, &GlobalConnecter::sigShowHelpWindow);
    connect(this, &Wizard::sigConnectServer, hub, &GlobalConnecter::sigConnectServer);
    connect(this, &Wizard::sigCancelAuth, hub, &GlobalConnecter::sigCancelAuth);
    connect(this, &Wizard::sigConfirmAuth, hub, &GlobalConnecter::sigConfirmAuth);

    // A certificate accepted for one server, or a code it asked for, must
    // never travel to another one the user types in.
    if (auto *address = m_connectionPage->findChild<QLineEdit *>(QStringLiteral("address"))) {
        connect(address, &QLineEdit::textEdited, this, [this] { forgetAcceptedServer(); });
    }

    // Runs after the button-state connection above, so any signal it sends already reaches the
    // primary button.
    m_connectionPage->checkInput();

    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
}

bool Wizard::onSummaryPage() const {
    return m_pages->currentWidget() == m_summaryPage;
}

// Clears every per-server grant in the record: the one-time code, permission to accept an
// untrusted certificate, and the request to renew its signature.
void Wizard::forgetAcceptedServer() {
    vaneui::ConnectionInfo *record = m_connectionPage->getConnectionInfo();
    record->otp.clear();
    record->ssl_allow_untrust = false;
    record->renew_ssl_signature = false;
}

// A sheet that already exists is reused as it is, so its text stays whatever it was when the sheet
// was created. exec() blocks until quitMsgSheet ends it.
void Wizard::setAuthAuthing(bool disconnecting) {
    if (m_sheet == nullptr) {
        m_sheet = new VaneMessageSheet(VaneMessageSheet::Processing,
                                       StrTable::LoadStr(disconnecting ? 117 : 116), this);
        VaneMask::createMask(m_sheet, this, kMaskColour);
    }
    // The pointer may be given up while the loop runs; keep the object.
    VaneMessageSheet *sheet = m_sheet;
    sheet->exec();
}

void Wizard::quitMsgSheet() {
    if (m_sheet == nullptr) {
        return;
    }
    giveUp(m_sheet);
    m_sheet = nullptr;
}

// Resends the edited record, then waits in the processing sheet, just as a click on the primary
// button does.
void Wizard::connectAgain() {
    emit sigConnectServer(*m_connectionPage->getConnectionInfo());
    setAuthAuthing(false);
}

void Wizard::setError(int code, PObject content) {
    // Every error first removes the processing sheet, so the prompts below are never stacked on
    // top of it.
    quitMsgSheet();
    if (code == kOtpRequired) {
        // Asked on every page; only the connection page sends it on.
        QString entered;
        if (getOtp(this, entered) == 0 && m_pages->currentWidget() == m_connectionPage) {
            m_connectionPage->getConnectionInfo()->otp = entered;
            connectAgain();
        }
        return;
    }
    // An invalid code clears the code and the untrusted-certificate permission, so the next
    // attempt must earn both again.
    if (code == kOtpInvalid) {
        vaneui::ConnectionInfo *record = m_connectionPage->getConnectionInfo();
        record->otp.clear();
        record->ssl_allow_untrust = false;
        showGenericError(code);
        return;
    }
    // kSslChanged is not handled here and falls through to the generic warning at the end.
    if (isCodeSslWarn(code) && code != kSslChanged) {
        if (showSslWarnAndGetConfirmInput(code, this, content)) {
            m_connectionPage->getConnectionInfo()->ssl_allow_untrust = true;
            connectAgain();
        }
        return;
    }
    showGenericError(code);
}

void Wizard::showGenericError(int code) {
    showWarning(ErrorHelper::fromProtocolError(code));
}

// exec() has already returned at this point, so the sheet or its mask can be deleted at once
// instead of later.
void Wizard::showWarning(const QString &text) {
    quitMsgSheet();
    auto *sheet = new VaneMessageSheet(VaneMessageSheet::Warning, text, this);
    VaneMask::createMask(sheet, this, kMaskColour);
    QWidget *holder = sheet->parentWidget();
    sheet->exec();
    if (qobject_cast<VaneMask *>(holder) != nullptr) {
        delete holder;
    } else {
        delete sheet;
    }
}

void Wizard::handleOtp(const QString &code) {
    // Codes are only used while the connection form is current, because only that page sends its
    // record.
    if (m_pages->currentWidget() != m_connectionPage) {
        return;
    }
    m_connectionPage->getConnectionInfo()->otp = code;
    connectAgain();
}

void Wizard::clearConnectionInfo() {
    m_connectionPage->clearConnectionInfo();
}

// Does nothing if the summary page is already showing. Otherwise it refreshes the page from the
// service's current status and content, and scrolls back to the top.
void Wizard::showSummaryPage() {
    if (onSummaryPage() && isVisible()) {
        return;
    }
    quitMsgSheet();
    ServiceStatus status = 0;
    PObject content;
    ServiceStatusManager::getInstance()->getServiceStatus(status, content);
    m_summary->refresh(content);
    m_summaryPage->verticalScrollBar()->setValue(0);
    m_pages->setCurrentWidget(m_summaryPage);
    m_primaryButton->setText(StrTable::LoadStr(17));
    m_primaryButton->setEnabled(true);
    m_title->setWizardTitle(StrTable::LoadStr(121));
    m_title->setWizardSubTitle(StrTable::LoadStr(120));
    m_cancelButton->show();
    // The flag is set only for the length of show(), so that showEvent leaves the summary page in
    // place.
    m_keepPageOnShow = true;
    show();
    m_keepPageOnShow = false;
    raise();
}

void Wizard::showConnectionPage(const vaneui::ConnectionInfo &info, const PObject &) {
    if (m_pages->currentWidget() == m_connectionPage && isVisible()) {
        return;
    }
    quitMsgSheet();
    m_connectionPage->setConnectionInfo(info);
    m_pages->setCurrentWidget(m_connectionPage);
    m_primaryButton->setText(StrTable::LoadStr(13));
    m_title->setWizardTitle(StrTable::LoadStr(119));
    m_title->setWizardSubTitle(StrTable::LoadStr(118));
    // There is nothing to cancel on the connection page: closing the window, or pressing Escape,
    // is the way out.
    m_cancelButton->hide();
    show();
    raise();
}

void Wizard::slotChangeConnectButtonState(bool enabled) {
    m_primaryButton->setEnabled(enabled);
}

void Wizard::slotConnectClicked() {
    if (m_pages->currentWidget() == m_connectionPage) {
        emit sigConnectServer(*m_connectionPage->getConnectionInfo());
    } else {
        // On the summary page, confirmation sends the backup type, which may be the one an
        // administrator changed.
        emit sigConfirmAuth(static_cast<int>(m_summary->getBackupType()));
    }
    setAuthAuthing(false);
}

void Wizard::slotCancelClicked() {
    if (m_pages->currentWidget() == m_connectionPage) {
        close();
        return;
    }
    emit sigCancelAuth();
    // true selects the other processing text, the one shown while cancelling.
    setAuthAuthing(true);
}

void Wizard::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    quitMsgSheet();
    // Every show that does not come from showSummaryPage returns the window to the connection
    // page.
    if (!m_keepPageOnShow) {
        m_pages->setCurrentWidget(m_connectionPage);
    }
}

void Wizard::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // click() does nothing on a disabled button, so Enter sends nothing while the connection
        // input is not ready.
        m_primaryButton->click();
        break;
    case Qt::Key_Escape:
        if (m_pages->currentWidget() == m_connectionPage) {
            close();
        } else {
            m_cancelButton->click();
        }
        break;
    default:
        break;
    }
    // Every key is accepted, so no key press reaches the parent widget.
    event->accept();
}

void Wizard::closeEvent(QCloseEvent *event) {
    // Closing from the summary page cancels the pending authorisation. The close itself is always
    // allowed.
    if (onSummaryPage()) {
        emit sigCancelAuth();
    }
    event->accept();
}
