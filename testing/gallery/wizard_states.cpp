// Gallery states of the link wizard's sheets (connecting, one-time code,
// untrusted certificate), the privilege wizard's pages and the secure-token
// prompt with the daemon's refusal over it.

#include "testing/gallery/gallery.h"

#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/secure_token_ask_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/privilege-wizard/privilege_wizard.h"
#include "ui-agent/wizard/wizard.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>

namespace {

// Multiplies by whatever getDPI returns and truncates toward zero; with a factor of 1.5, 620
// becomes 930.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// Every link-wizard state starts from this: the string table is set up, the wizard gets a fixed
// scaled size, and the connection page is filled with a sample address and user name.
Wizard *linkWizard() {
    StrTable::InitStrTable();
    auto *wizard = new Wizard(nullptr);
    wizard->setFixedSize(scaled(620), scaled(410));
    vaneui::ConnectionInfo info;
    info.address = QStringLiteral("nas.example");
    info.username = QStringLiteral("alice");
    wizard->showConnectionPage(info, PObject());
    return wizard;
}

// Puts a black mask at alpha 20 of 255 between w and the sheet, then shows the sheet. It returns
// w, so a state can return the call directly.
template <class Sheet> QWidget *masked(QWidget *w, Sheet *sheet) {
    VaneMask::createMask(sheet, w, QColor(0, 0, 0, 20));
    sheet->showSheet();
    return w;
}

// Wraps text in a paragraph with an 18-pixel line height and normal weight, so the sheet's text is
// not bold.
QString paragraph(const QString &text) {
    return QStringLiteral("<p style='line-height: 18px; font-weight: normal;'>%1</p>").arg(text);
}

// The connection page with its Connect button scrolled into view, as a user
// reaches it when the wizard is larger than the screen.
const gallery::GalleryState connectReachable("wizard_link_connect_button_reachable", [] {
    Wizard *w = linkWizard();
    // The scroll runs from the event loop after the state is built, once the wizard has laid out
    // its pages.
    QTimer::singleShot(0, w, [w] {
        QWidget *connect = w->findChild<QWidget *>(QStringLiteral("primary"));
        // Walks up from the child named "primary" and asks every enclosing scroll area to show it,
        // so nested areas each scroll. If no such child exists, connect is null and the loop does
        // nothing.
        for (QWidget *p = connect; p != nullptr; p = p->parentWidget()) {
            if (auto *area = qobject_cast<QScrollArea *>(p)) {
                area->ensureWidgetVisible(connect, 0, 0);
            }
        }
    });
    return static_cast<QWidget *>(w);
});

const gallery::GalleryState connecting("wizard_link_connecting", [] {
    Wizard *w = linkWizard();
    return masked(w, new VaneMessageSheet(VaneMessageSheet::Processing, StrTable::LoadStr(116), w));
});

const gallery::GalleryState otp("wizard_link_otp", [] {
    Wizard *w = linkWizard();
    // The input sheet's line edit is filled in advance, so the picture shows an entered code.
    auto *sheet = new VaneInputSheet(StrTable::LoadStr(84), w);
    sheet->getLineEdit()->setText(QStringLiteral("123456"));
    return masked(w, sheet);
});

const gallery::GalleryState untrusted("wizard_link_untrusted_certificate", [] {
    Wizard *w = linkWizard();
    // The replacement puts a colour style in front of each href=, so that a link written "<a
    // href=" becomes "<a style='color:#0086E5;'href=".
    const QString link = QStringLiteral("style='color:#0086E5;'href=");
    // Three paragraphs with an empty 12-pixel paragraph between each pair as a spacer. The middle
    // string takes the certificate subject as its %1 through arg.
    const QString text =
        paragraph(StrTable::LoadStr(214).replace(QStringLiteral("href="), link)) +
        QStringLiteral("<p style='line-height: 12px;'></p>") +
        paragraph(StrTable::LoadStr(208).replace(QStringLiteral("href="), link)
                      .arg(QStringLiteral("CN=nas.example"))) +
        QStringLiteral("<p style='line-height: 12px;'></p>") +
        paragraph(StrTable::LoadStr(209).replace(QStringLiteral("href="), link));
    // A question sheet with no title of its own and two buttons whose labels come from the string
    // table. The HTML body is set separately afterwards.
    auto *sheet = new QuenMessageSheet(VaneMessageSheet::Question, QString(),
                                       {StrTable::LoadStr(20), StrTable::LoadStr(12)}, w);
    sheet->setText(text, false);
    return masked(w, sheet);
});

// Each of the last three setPages flags is false only for the page being shown. For example,
// FullDiskAccessPage gives true, false, true, true.
PrivilegeWizard *privilegeWizard(int code, PrivilegeWizard::PageType page) {
    StrTable::InitStrTable();
    auto *wizard = new PrivilegeWizard(code, nullptr);
    wizard->setFixedSize(scaled(800), scaled(540));
    wizard->hide();
    wizard->setPages(true, page != PrivilegeWizard::FullDiskAccessPage,
                     page != PrivilegeWizard::SecureLevelPage,
                     page != PrivilegeWizard::KernelExtensionPage);
    wizard->showFirstPage();
    return wizard;
}

// The two full-disk-access states show the same page and differ only in the code passed to the
// wizard, 2 against 4.
const gallery::GalleryState fdaBefore13("privilege_fda_macos11", [] {
    return privilegeWizard(2, PrivilegeWizard::FullDiskAccessPage);
});

const gallery::GalleryState fda13("privilege_fda_macos13", [] {
    return privilegeWizard(4, PrivilegeWizard::FullDiskAccessPage);
});

const gallery::GalleryState securityLevel("privilege_security_level", [] {
    return privilegeWizard(4, PrivilegeWizard::SecureLevelPage);
});

const gallery::GalleryState tokenRefused("privilege_secure_token_not_admin", [] {
    StrTable::InitStrTable();
    // The account and password fields are filled by object name, so the warning sheet appears over
    // a completed form, with the dialog's description left empty.
    auto *body = new SecureTokenAskWidget(false, nullptr);
    auto *dialog = new UserInputDialog(body, nullptr);
    dialog->setWindowTitle(StrTable::LoadStr(268));
    dialog->setDescription(QString());
    body->findChild<QLineEdit *>(QStringLiteral("account"))->setText(QStringLiteral("alice"));
    body->findChild<QLineEdit *>(QStringLiteral("password"))->setText(QStringLiteral("secret"));
    return masked(dialog,
                  new VaneMessageSheet(VaneMessageSheet::Warning, StrTable::LoadStr(176), dialog));
});

} // namespace
