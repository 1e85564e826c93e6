/*
 * Shows the daemon's status and the server link in a fixed-size panel. updateStatus is the entry
 * point: it refreshes the server column from ServiceStatusManager, then picks a display by the
 * status's category. Each display sets the title, icon, text and buttons from fields of the
 * content object. Texts come from StrTable rows, and sizes are points multiplied by the DPI
 * factor. The trust button reaches GlobalConnecter through this widget's slot and signal, the
 * portal button directly.
 */
#include "ui-agent/main-window/main_status_widget.h"

#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/service_status_manager.h"
#include "ui-agent/common/str_table.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_locale.h"

#include <QApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Catalogue rows.
constexpr int kRowPortal = 16;
constexpr int kRowAddress = 30;
constexpr int kRowCanceled = 39;
constexpr int kRowLastBackupTime = 75;
constexpr int kRowNextBackupTime = 81;
constexpr int kRowNoSchedule = 82;
constexpr int kRowPausedByWindow = 86;
constexpr int kRowServerInfo = 97;
constexpr int kRowBackingUp = 99;
constexpr int kRowComplete = 100;
constexpr int kRowError = 101;
constexpr int kRowFailed = 102;
constexpr int kRowIdle = 103;
constexpr int kRowPartialSuccess = 104;
constexpr int kRowPaused = 105;
constexpr int kRowRestoring = 106;
constexpr int kRowTrustCertificate = 112;
constexpr int kRowUsername = 115;

// Error codes with a display of their own.
constexpr int kDeviceRemoved = 4106;
// An inclusive range: any code from the first to the last shows the trust button.
constexpr int kFirstCertificateError = 53252;
constexpr int kLastCertificateError = 53254;

constexpr char kStatusTitleColour[] = "#9096A0";
constexpr char kServerTitleColour[] = "#0086E5";
constexpr char kTimeFormat[] = "yyyy-MM-dd hh:mm";
// In points, scaled like every other size here; the address and user name are cut to this width.
constexpr int kElideWidth = 230;
constexpr int kLineFontPixels = 12;

// The px values in both templates are scaled by getScaledStyle before the arguments are filled in.
const char kTitleTemplate[] =
    "<div style='line-height: 38px; font-size: 18px; color: %1;'>%2</div>";
const char kLineTemplate[] =
    "<div style='line-height: 20px; font-size: 12px; color: #505A64;'>%1</div>";

QString getScaledStyle(const QString &text) {
    return DPIinfo::getInstance().getScaledStyleSheet(text);
}

// Truncates toward zero: 226 points at a factor of 1.25 is 282.5, which becomes 282.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// %1 takes the colour and %2 the text; the text is inserted as given, so it is read as rich text.
QString titleText(const char *colour, const QString &text) {
    return getScaledStyle(QString::fromLatin1(kTitleTemplate))
        .arg(QString::fromLatin1(colour), text);
}

QString lineText(const QString &text) {
    return getScaledStyle(QString::fromLatin1(kLineTemplate)).arg(text);
}

// Unix seconds as the daemon sends them (the low 32 bits), in local time.
QString formatTime(const PObject &value) {
    return QDateTime::fromSecsSinceEpoch(value.asUInt32()).toString(QLatin1String(kTimeFormat));
}

// Halves away from zero, as the artwork's pixel sizes are rounded.
int roundHalfAway(double value) {
    return static_cast<int>(std::round(value));
}

} // namespace

// For 1,500,000 the TB and GB limits are not reached, but the MB limit (1,024,000) is. 1,500,000
// >> 10 is 1464, and 1464 / 1024 is 1.4297, which three significant digits show as 1.43 MB.
QString bytesToHumanReadable(unsigned long long n) {
    // The thresholds are 1000 of the next smaller unit, and the shift drops
    // the remainder before the division.
    struct Unit {
        int shift;
        const char *name;
    };
    static const Unit kUnits[] = {{30, "TB"}, {20, "GB"}, {10, "MB"}};
    for (const Unit &unit : kUnits) {
        // 1000ULL keeps the shift in 64 bits; 1000 << 30 as an int would overflow.
        if (n >= (1000ULL << unit.shift)) {
            return QStringLiteral("%1 %2").arg(
                QString::number(static_cast<double>(n >> unit.shift) / 1024, 'g', 3),
                QLatin1String(unit.name));
        }
    }
    // Below the MB limit but at least 1000 bytes: 1000 gives 1000 / 1024, shown as 0.977 KB.
    if (n >= 1000) {
        return QStringLiteral("%1 KB").arg(QString::number(static_cast<double>(n) / 1024, 'g', 3));
    }
    // Under 1000 the exact count is shown, with no division.
    return QStringLiteral("%1 Bytes").arg(n);
}

MainStatusWidget::MainStatusWidget(QWidget *parent) : QWidget(parent) {
    const DPIinfo &dpi = DPIinfo::getInstance();
    // Rounded once to scaled points and again to device pixels. At a DPI factor of 1.25 and a
    // pixel ratio of 2, 72 becomes 90 and then 180.
    const int iconSide = roundHalfAway(roundHalfAway(72 * dpi.getDPI()) * dpi.getDPR());
    auto iconLabel = [iconSide](const char *image) {
        auto *label = new QLabel;
        label->setPixmap(getGlobalImage(image).scaled(iconSide, iconSide, Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation));
        // The image property holds the artwork's name; setStatusIcon rewrites it together with the
        // pixmap.
        label->setProperty("image", QString::fromLatin1(image));
        return label;
    };
    // The panel starts with the idle icon and title until the first updateStatus.
    m_statusIcon = iconLabel("status_m_idle");
    m_serverIcon = iconLabel("g_icon_server");

    m_statusTitle = new QLabel(titleText(kStatusTitleColour, StrTable::LoadStr(kRowIdle)));
    m_statusTitle->setTextFormat(Qt::RichText);
    m_statusTitle->setFixedSize(scaled(226), scaled(38));

    // Read-only and without a context menu; links in the text can still be clicked and open
    // outside the application.
    m_statusText = new QTextBrowser;
    m_statusText->setFixedSize(scaled(226), scaled(110));
    m_statusText->setReadOnly(true);
    m_statusText->setFrameShape(QFrame::NoFrame);
    m_statusText->setContextMenuPolicy(Qt::NoContextMenu);
    m_statusText->viewport()->setCursor(Qt::ArrowCursor);
    m_statusText->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    m_statusText->setOpenExternalLinks(true);
    m_statusText->setStyleSheet(getStyleSheet("text_editor"));

    m_trustButton = new VaneButton(StrTable::LoadStr(kRowTrustCertificate), VaneButtonCancel);
    m_trustButton->setFixedHeight(scaled(28));

    auto *divider = new QWidget;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setStyleSheet(QStringLiteral("#divider{ background-color: #CCDEEB; border: 0;}"));
    // A one-point-wide vertical rule between the two columns.
    divider->setFixedSize(scaled(1), scaled(134));

    auto fixedLabel = [](const QString &text, int height) {
        auto *label = new QLabel(text);
        label->setFixedHeight(scaled(height));
        return label;
    };
    m_serverTitle =
        fixedLabel(titleText(kServerTitleColour, StrTable::LoadStr(kRowServerInfo)), 38);
    m_addressCaption = fixedLabel(lineText(StrTable::LoadStr(kRowAddress) + QLatin1Char(':')), 20);
    // The value labels start empty; updateServerColumn fills them.
    m_addressValue = fixedLabel(QString(), 20);
    m_usernameCaption =
        fixedLabel(lineText(StrTable::LoadStr(kRowUsername) + QLatin1Char(':')), 20);
    m_usernameValue = fixedLabel(QString(), 20);

    m_portalButton = new VaneButton(StrTable::LoadStr(kRowPortal), VaneButtonCancel);
    m_portalButton->setFixedHeight(scaled(28));

    auto *statusColumn = new QVBoxLayout;
    statusColumn->setContentsMargins(0, 0, 0, 0);
    statusColumn->setSpacing(0);
    statusColumn->addWidget(m_statusTitle);
    statusColumn->addSpacing(scaled(2));
    statusColumn->addWidget(m_statusText);
    statusColumn->addWidget(m_trustButton);

    auto *serverColumn = new QVBoxLayout;
    serverColumn->setContentsMargins(0, 0, 0, 0);
    serverColumn->setSpacing(0);
    serverColumn->addWidget(m_serverTitle);
    serverColumn->addSpacing(scaled(2));
    serverColumn->addWidget(m_addressCaption);
    serverColumn->addWidget(m_addressValue);
    serverColumn->addWidget(m_usernameCaption);
    serverColumn->addWidget(m_usernameValue);
    serverColumn->addSpacing(scaled(2));
    serverColumn->addWidget(m_portalButton);
    serverColumn->addStretch();

    auto *panel = new QHBoxLayout(this);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(0);
    panel->addSpacing(scaled(10));
    panel->addWidget(m_statusIcon);
    panel->addSpacing(scaled(20));
    // Both columns get the same stretch factor, so they take equal shares of the spare width.
    panel->addLayout(statusColumn, 32);
    panel->addStretch();
    panel->addWidget(divider);
    panel->addSpacing(scaled(20));
    panel->addWidget(m_serverIcon);
    panel->addSpacing(scaled(20));
    panel->addLayout(serverColumn, 32);
    panel->addSpacing(scaled(10));
    panel->addStretch();
    // The panel's size is fixed, so the fixed widths and heights above must fit inside 720 by 196
    // points.
    setFixedSize(scaled(720), scaled(196));

    // Names for tests and style sheets.
    m_statusIcon->setObjectName(QStringLiteral("status_icon"));
    m_statusTitle->setObjectName(QStringLiteral("status_title"));
    m_statusText->setObjectName(QStringLiteral("status_text"));
    m_trustButton->setObjectName(QStringLiteral("trust_button"));
    m_addressValue->setObjectName(QStringLiteral("address_value"));
    m_usernameValue->setObjectName(QStringLiteral("username_value"));
    m_portalButton->setObjectName(QStringLiteral("portal_button"));

    // Hidden until updateErrorInfo sees a certificate error.
    m_trustButton->hide();
    // Signal to signal: the emit in the trust slot below comes out as GlobalConnecter's signal of
    // the same name.
    connect(this, &MainStatusWidget::sigEditConnectionFromMainWindow,
            GlobalConnecter::getInstance(), &GlobalConnecter::sigEditConnectionFromMainWindow);
    // The portal button needs no local step and goes straight to GlobalConnecter.
    connect(m_portalButton, &QPushButton::clicked, GlobalConnecter::getInstance(),
            &GlobalConnecter::sigLoginPortal);
    connect(m_trustButton, &QPushButton::clicked, this,
            &MainStatusWidget::slotTrustServerCertificateBtnClicked);
}

void MainStatusWidget::setStatusTitle(int row) {
    m_statusTitle->setText(titleText(kStatusTitleColour, StrTable::LoadStr(row)));
}

// Keeps the image property equal to the name of the artwork shown.
void MainStatusWidget::setStatusIcon(const char *imageName) {
    m_statusIcon->setPixmap(getGlobalImage(imageName));
    m_statusIcon->setProperty("image", QString::fromLatin1(imageName));
}

// Reads the current link on every status update, so a changed address or user name appears with
// the next status.
void MainStatusWidget::updateServerColumn() {
    vaneui::ConnectionInfo link;
    ServiceStatusManager::getInstance()->getConnectionInfo(link);
    // Measured in the font the line template draws (the application's font at
    // the template's size), so the elided text fits where it is shown.
    QFont lineFont = QApplication::font();
    lineFont.setPixelSize(scaled(kLineFontPixels));
    const QFontMetrics metrics(lineFont);
    const int width = scaled(kElideWidth);
    auto show = [&metrics, width](QLabel *label, const QString &full) {
        // The values are the user's own text, never markup.
        const QString elided = metrics.elidedText(full, Qt::ElideRight, width);
        label->setText(lineText(elided.toHtmlEscaped()));
        // The tooltip keeps the full, uncut value.
        label->setToolTip(getToolTipForPlainText(full));
    };
    show(m_addressValue, link.address);
    show(m_usernameValue, link.username);
}

void MainStatusWidget::updateStatus(ServiceStatus status, const PObject &content) {
    // Runs for every status, even a category that none of the cases below handle.
    updateServerColumn();
    switch (serviceStatusCategory(status)) {
    // The idle and paused handlers choose their own title and icon.
    case kCategoryIdle:
        updateIdleInfo(content);
        break;
    case kCategoryBackingUp:
        setStatusTitle(kRowBackingUp);
        setStatusIcon("status_m_backing_up");
        updateTransferInfo(content);
        break;
    // Restoring shares the backing-up icon; only the title tells the two apart.
    case kCategoryRestoring:
        setStatusTitle(kRowRestoring);
        setStatusIcon("status_m_backing_up");
        updateTransferInfo(content);
        break;
    case kCategoryPausedByWindow:
        updatePauseInfo(content);
        break;
    case kCategoryError:
        setStatusTitle(kRowError);
        setStatusIcon("status_m_error");
        updateErrorInfo(content);
        break;
    // Any other category leaves the left column as it was.
    default:
        break;
    }
}

void MainStatusWidget::updateIdleInfo(const PObject &content) {
    // Cleared first, so an idle display never keeps an earlier transfer or error text.
    m_statusText->clear();
    m_trustButton->hide();
    // The portal button comes back here after a removed-device error has hidden it.
    m_portalButton->show();

    const PObject &result = content["last_backup_result"];
    const std::string status = result["last_backup_status"].asString();

    bool wroteLast = false;
    // A missing or zero time writes no last-backup lines.
    if (result.hasMember("last_success_time") && result["last_success_time"].asUInt64() != 0) {
        m_statusText->setHtml(lineText(StrTable::LoadStr(kRowLastBackupTime)) + QLatin1Char('\n') +
                              lineText(formatTime(result["last_success_time"])));
        wroteLast = true;
    }

    struct Look {
        const char *status;
        int row;
        const char *image;
    };
    // Each known status string maps to a title row and an icon; the strings are compared exactly.
    static const Look kLooks[] = {
        {"complete", kRowComplete, "status_m_done"},
        {"partial_success", kRowPartialSuccess, "status_m_partial"},
        {"cancel", kRowCanceled, "status_m_cancel"},
        {"failure", kRowFailed, "status_m_error"},
    };
    // These defaults hold for a status not in the table, including a missing or empty one.
    int row = kRowIdle;
    const char *image = "status_m_idle";
    for (const Look &look : kLooks) {
        if (status == look.status) {
            row = look.row;
            image = look.image;
        }
    }
    setStatusTitle(row);
    setStatusIcon(image);

    // The same rule as for the last time: absent or zero adds nothing.
    if (content.hasMember("next_backup_time") && content["next_backup_time"].asUInt64() != 0) {
        // Only a document that holds the last-backup lines is carried over:
        // an empty one would add a blank paragraph above the next time.
        const QString present = wroteLast ? m_statusText->toHtml() + QLatin1Char('\n') : QString();
        m_statusText->setHtml(present + lineText(StrTable::LoadStr(kRowNextBackupTime)) +
                              QLatin1Char('\n') +
                              lineText(formatTime(content["next_backup_time"])));
    }

    // With no success time and no next time the browser is still empty, so the no-schedule line
    // fills it.
    if (m_statusText->toPlainText().isEmpty()) {
        m_statusText->setPlainText(StrTable::LoadStr(kRowNoSchedule));
    }
}

void MainStatusWidget::updateTransferInfo(const PObject &content) {
    // Without a transfer object the text stays as the previous status left it, although the title
    // and icon have already changed.
    if (!content.hasMember("transfer")) {
        return;
    }
    const PObject &transfer = content["transfer"];
    // A negative speed (a clock step on the daemon's side) reads as none,
    // not as a 64-bit count of exabytes.
    const int32_t speed = transfer["speed"].asInt32();
    const unsigned long long shownSpeed = speed < 0 ? 0 : static_cast<unsigned long long>(speed);
    // With progress 1,500,000, total_progress 42 and speed 2048, the figures filled in are 1.43
    // MB, 42 and 2 KB.
    m_statusText->setPlainText(getScaledStyle(QStringLiteral("%1 (%2%)\n(%3/s)"))
                                   .arg(bytesToHumanReadable(transfer["progress"].asUInt64()),
                                        QString::number(content["total_progress"].asUInt64()),
                                        bytesToHumanReadable(shownSpeed)));
}

void MainStatusWidget::updateErrorInfo(const PObject &content) {
    // Without an error object, the error title and icon set by updateStatus stand over the
    // previous text.
    if (!content.hasMember("error")) {
        return;
    }
    const int code = content["error"]["code"].asInt32();
    const QString text = ErrorHelper::fromProtocolError(code);
    // For a removed device, neither button is offered.
    if (code == kDeviceRemoved) {
        m_portalButton->hide();
        m_trustButton->hide();
    } else if (code >= kFirstCertificateError && code <= kLastCertificateError) {
        // Re-enabled here because a click disabled it, so each new certificate error makes it
        // usable again.
        m_trustButton->setEnabled(true);
        m_trustButton->show();
    } else {
        m_trustButton->hide();
    }
    // Set as HTML, so any link in the text opens through the browser's external-link setting.
    m_statusText->setHtml(text);
}

// The content is not read; the paused title, icon and line are always the same.
void MainStatusWidget::updatePauseInfo(const PObject &) {
    m_trustButton->hide();
    m_portalButton->show();
    setStatusTitle(kRowPaused);
    setStatusIcon("status_m_pause");
    m_statusText->setText(StrTable::LoadStr(kRowPausedByWindow));
}

void MainStatusWidget::slotTrustServerCertificateBtnClicked(bool) {
    // Stays disabled until the next certificate error, so repeated clicks emit only once.
    m_trustButton->setEnabled(false);
    emit sigEditConnectionFromMainWindow();
}
