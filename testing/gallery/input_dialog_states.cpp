// Gallery states of the small input forms: the proxy dialog with nothing
// set and with a manual proxy whose missing entries are marked, the
// connection editor, the account form and the link wizard's connection page.

#include "testing/gallery/gallery.h"

#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/edit_connection_widget.h"
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/input-dialog/proxy_setting_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/wizard/connection_widget.h"
#include "widgets/dpi_info.h"

namespace {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// The proxy dialog as the editor and the connection page open it.
UserInputDialog *proxyDialog(const vaneui::ProxyInfo &proxy) {
    auto *dialog = new UserInputDialog(new ProxySettingWidget(proxy, nullptr), nullptr);
    dialog->setDescription(QString());
    dialog->setWindowTitle(StrTable::LoadStr(228));
    dialog->setFixedSize(scaled(620), scaled(410));
    return dialog;
}

vaneui::ConnectionInfo storedLink() {
    vaneui::ConnectionInfo info;
    info.address = QStringLiteral("nas.example");
    info.username = QStringLiteral("alice");
    info.proxy.use_proxy = true;
    info.proxy.proxy_ip = QStringLiteral("proxy.example");
    info.proxy.proxy_port = 3128;
    return info;
}

const gallery::GalleryState noProxy("input_proxy_no_proxy", [] {
    StrTable::InitStrTable();
    return proxyDialog(vaneui::ProxyInfo());
});

const gallery::GalleryState manualMarked("input_proxy_manual_auth_marked", [] {
    StrTable::InitStrTable();
    vaneui::ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.active_auth = true;
    proxy.proxy_ip = QStringLiteral("proxy.example");
    proxy.proxy_username = QStringLiteral("bob");
    proxy.proxy_domain = QStringLiteral("CORP");
    UserInputDialog *dialog = proxyDialog(proxy);
    // OK without a port and a password: both are marked.
    dialog->slotOk();
    return dialog;
});

const gallery::GalleryState editor("input_edit_connection", [] {
    StrTable::InitStrTable();
    auto *dialog = new UserInputDialog(new EditConnectionWidget(storedLink(), nullptr), nullptr);
    dialog->setWindowTitle(StrTable::LoadStr(240));
    dialog->setDescription(StrTable::LoadStr(74));
    dialog->setFixedSize(scaled(500), scaled(250));
    return dialog;
});

const gallery::GalleryState account("input_account_marked", [] {
    StrTable::InitStrTable();
    auto *dialog = new UserInputDialog(new InputAccountWidget(nullptr), nullptr);
    dialog->slotOk();
    return dialog;
});

const gallery::GalleryState connectionPage("wizard_connection_page", [] {
    StrTable::InitStrTable();
    vaneui::ConnectionInfo info;
    info.address = QStringLiteral("nas.example");
    auto *page = new ConnectionWidget(info, nullptr);
    page->setObjectName(QStringLiteral("galleryPage"));
    page->setStyleSheet(QStringLiteral("QWidget#galleryPage { background-color: #ffffff; }"));
    page->setFixedSize(scaled(620), scaled(300));
    return page;
});

} // namespace
