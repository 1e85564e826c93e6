/*
 * Builds the about box: initUI creates the labels, sizes them by the screen's DPI factor and nests
 * them in layouts, then the constructor creates a hidden in-app browser when needed and connects
 * both legal links to slotOpenBrowser. m_links maps each link label to its full address; the slot
 * finds the clicked label through sender() and opens that address in the system's browser or in
 * the in-app browser window. Escape closes the box.
 */
#include "ui-agent/about/about_window.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/common/window_settings.h"
#include "widgets/browser_window.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/link_label.h"
#include "widgets/style_manager.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Catalogue rows of the window.
constexpr int kAppName = 9;
constexpr int kAppNameShort = 10;
constexpr int kCopyright = 29;
constexpr int kPrivacy = 194;
constexpr int kTerms = 195;
constexpr int kVersion = 196;
constexpr int kPackageName = 216;
constexpr int kPackageNamePost = 217;

// The agent's version and build number.
const char kMajor[] = "2";
const char kMinor[] = "6";
const char kPatch[] = "2";
const char kBuild[] = "3081";
const char kCopyrightYear[] = "2023";

// Only paths; legalUrl puts them on the configured legal site's address.
const char kTermsPath[] = "/company/legal";
const char kPrivacyPath[] = "/company/legal/privacy";

// Points times the DPI factor, truncated: 64 points at a factor of 1.5 give 96 pixels, and 1 point
// at 1.5 gives 1.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// Keeps the scheme and host of the legal site address and replaces whatever path it has with the
// given one.
QString legalUrl(const char *path) {
    QUrl url = WindowSettings::legalSiteAddress();
    url.setPath(QString::fromLatin1(path));
    return url.toString();
}

} // namespace

AboutWindow::AboutWindow(bool useSystemBrowser, QWidget *parent)
    : QWidget(parent), m_useSystemBrowser(useSystemBrowser) {
    // initUI must run before the connects below, which use the link pointers it sets.
    initUI();
    // The in-app browser exists only when links are not opened by the system's browser; otherwise
    // m_browser stays null and slotOpenBrowser never touches it.
    if (!m_useSystemBrowser) {
        initNativeBrowser();
    }
    connect(m_termsLink, &LinkLabel::clicked, this, &AboutWindow::slotOpenBrowser);
    connect(m_privacyLink, &LinkLabel::clicked, this, &AboutWindow::slotOpenBrowser);
}

void AboutWindow::initUI() {
    setStyleSheet(getStyleSheet("about_window"));

    m_iconLabel = new QLabel(this);
    m_iconLabel->setPixmap(getGlobalImage("icon_agent"));
    m_iconLabel->setFixedSize(scaled(64), scaled(64));
    m_iconLabel->setAlignment(Qt::AlignCenter);
    // Scaled contents make the icon fill the fixed 64-point box whatever the image's own size.
    m_iconLabel->setScaledContents(true);

    m_productLabel = new QLabel(StrTable::LoadStr(kPackageName), this);
    m_productLabel->setStyleSheet(getStyleSheet("about_package_name"));
    m_productLabel->setAlignment(Qt::AlignCenter);
    m_productLabel->setFixedHeight(scaled(28));

    m_productSuffixLabel = new QLabel(StrTable::LoadStr(kPackageNamePost), this);
    m_productSuffixLabel->setStyleSheet(getStyleSheet("about_package_post_name"));
    m_productSuffixLabel->setAlignment(Qt::AlignBottom);
    m_productSuffixLabel->setFixedHeight(scaled(24));

    m_appNameLabel = new QLabel(StrTable::LoadStr(kAppNameShort), this);
    m_appNameLabel->setStyleSheet(getStyleSheet("about_app_name"));
    m_appNameLabel->setAlignment(Qt::AlignCenter);
    m_appNameLabel->setFixedHeight(scaled(24));

    // The catalogue's version caption, then major.minor.patch-build, for example "caption:
    // 1.2.3-45".
    m_versionLabel =
        new QLabel(QStringLiteral("%1: %2.%3.%4-%5")
                       .arg(StrTable::LoadStr(kVersion), QLatin1String(kMajor),
                            QLatin1String(kMinor), QLatin1String(kPatch), QLatin1String(kBuild)),
                   this);
    m_versionLabel->setStyleSheet(getStyleSheet("about_version"));
    m_versionLabel->setAlignment(Qt::AlignCenter);
    m_versionLabel->setFixedHeight(scaled(20));

    m_separator = new QLabel(this);
    m_separator->setAutoFillBackground(true);
    m_separator->setStyleSheet(QStringLiteral("background-color: rgba(198,212,224,0.40);"));
    // The separator is a filled label 480 points wide and 1 point high.
    m_separator->setFixedSize(scaled(480), scaled(1));

    // The links are made without a parent and parented right after, so the window owns and deletes
    // them like the other labels.
    m_termsLink = new LinkLabel(StrTable::LoadStr(kTerms));
    m_termsLink->setParent(this);
    m_termsLink->setStyleSheet(getStyleSheet("about_link_label"));
    m_termsLink->setFixedHeight(scaled(20));
    m_privacyLink = new LinkLabel(StrTable::LoadStr(kPrivacy));
    m_privacyLink->setParent(this);
    m_privacyLink->setStyleSheet(getStyleSheet("about_link_label"));
    m_privacyLink->setFixedHeight(scaled(20));
    // The LinkLabel pointers become QLabel keys, matching the QLabel cast of sender() in
    // slotOpenBrowser.
    m_links.insert(m_termsLink, legalUrl(kTermsPath));
    m_links.insert(m_privacyLink, legalUrl(kPrivacyPath));

    m_copyrightLabel =
        new QLabel(StrTable::LoadStr(kCopyright).arg(QLatin1String(kCopyrightYear)), this);
    m_copyrightLabel->setStyleSheet(getStyleSheet("about_copyright"));
    m_copyrightLabel->setAlignment(Qt::AlignCenter);
    m_copyrightLabel->setFixedHeight(scaled(20));

    // The product name and its suffix sit side by side; the suffix stands in a column with 4
    // pixels below it, which lifts it off the row's bottom edge.
    auto *nameRow = new QHBoxLayout;
    nameRow->setAlignment(Qt::AlignCenter);
    nameRow->addWidget(m_productLabel);
    nameRow->addSpacing(scaled(4));
    auto *suffixColumn = new QVBoxLayout;
    suffixColumn->addWidget(m_productSuffixLabel);
    suffixColumn->addSpacing(4); // pixels, whatever the screen
    nameRow->addLayout(suffixColumn);

    auto *top = new QVBoxLayout;
    // Nested layout margins add to the main layout's, so these rows sit 72 points in from each
    // side.
    top->setContentsMargins(scaled(36), 0, scaled(36), 0);
    top->addWidget(m_iconLabel, 0, Qt::AlignCenter);
    top->addSpacing(scaled(10));
    top->addLayout(nameRow);
    top->addSpacing(scaled(4));
    top->addWidget(m_appNameLabel);
    top->addSpacing(scaled(6));
    top->addWidget(m_versionLabel);
    top->setAlignment(Qt::AlignCenter);

    auto *linkRow = new QHBoxLayout;
    linkRow->setAlignment(Qt::AlignCenter);
    linkRow->addWidget(m_termsLink);
    linkRow->addSpacing(scaled(20));
    linkRow->addWidget(m_privacyLink);

    auto *bottom = new QVBoxLayout;
    bottom->setContentsMargins(scaled(36), 0, scaled(36), 0);
    bottom->addLayout(linkRow);
    bottom->addSpacing(scaled(6));
    bottom->addWidget(m_copyrightLabel);
    bottom->setAlignment(Qt::AlignCenter);

    auto *main = new QVBoxLayout(this);
    main->setSpacing(0);
    main->setContentsMargins(scaled(36), scaled(26), scaled(36), scaled(18));
    main->addLayout(top);
    main->addSpacing(scaled(14));
    main->addWidget(m_separator);
    main->addSpacing(scaled(8));
    main->addLayout(bottom);
    // A fixed size constraint pins the window to its layout's size hint, so it cannot be resized.
    main->setSizeConstraint(QLayout::SetFixedSize);

    setWindowTitle(StrTable::LoadStr(kAppName));
    setWindowIcon(QIcon(getGlobalImage("app_img")));
    // A dialog with a title, system menu and close button only; MSWindowsFixedSizeDialogHint asks
    // Windows for a fixed-size frame.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // Window modality blocks input only to the parent window chain, not to the whole application.
    setWindowModality(Qt::WindowModal);
}

void AboutWindow::initNativeBrowser() {
    // The browser is parented to this window's parent, not to the about box, so closing the box
    // leaves it alone.
    m_browser = new BrowserWindow(parentWidget());
    m_browser->setFixedSize(scaled(960), scaled(720));
    // Hidden until a link is clicked.
    m_browser->hide();
}

void AboutWindow::slotOpenBrowser() {
    // Called directly rather than from a signal, sender() is null, no key matches and the slot
    // does nothing.
    auto *link = qobject_cast<QLabel *>(sender());
    const auto it = m_links.constFind(link);
    if (it == m_links.constEnd()) {
        return;
    }
    const QUrl url(*it);
    if (m_useSystemBrowser) {
        QDesktopServices::openUrl(url);
        return;
    }
    // One browser window serves both links: reload swaps its page and show brings it up again.
    m_browser->reload(url);
    m_browser->show();
}

// Every key is accepted, so none reaches the parent; only Escape has an effect.
void AboutWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        close();
    }
    event->accept();
}
