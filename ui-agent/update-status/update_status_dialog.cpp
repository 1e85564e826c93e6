/*
 * Builds a fixed-size, white, window-modal dialog: the agent icon beside a wrapping message, with
 * one OK button below. After construction only the text and the button's visibility change. All
 * sizes are points multiplied by the display's DPI factor.
 */
#include "ui-agent/update-status/update_status_dialog.h"

#include "ui-agent/common/str_table.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_screen_fit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr int kRowAppName = 9;
constexpr int kRowOk = 17;

// Truncates after scaling: 148 points at a factor of 1.5 give 222 pixels.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

UpdateStatusDialog::UpdateStatusDialog(QWidget *parent) : QDialog(parent) {
    setFixedSize(scaled(400), scaled(148));

    QPalette background = palette();
    // Set for every colour group, so the background stays white when the window is inactive.
    background.setBrush(QPalette::All, backgroundRole(), QBrush(Qt::white, Qt::SolidPattern));
    setPalette(background);

    m_iconLabel = new QLabel;
    m_iconLabel->setPixmap(getGlobalImage("icon_agent"));
    m_iconLabel->setFixedSize(scaled(72), scaled(72));

    m_messageLabel = new QLabel;
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setStyleSheet(getStyleSheet("about_version"));
    m_messageLabel->setFixedWidth(scaled(300));

    m_okButton = new VaneButton(StrTable::LoadStr(kRowOk), VaneButtonCancel);
    m_okButton->setFixedHeight(scaled(30));
    // OK ends the dialog through reject, the same result the close button gives a QDialog.
    connect(m_okButton, &QPushButton::clicked, this, &QDialog::reject);

    m_topLayout = new QHBoxLayout;
    m_topLayout->setSpacing(0);
    m_topLayout->setContentsMargins(scaled(10), 0, scaled(10), 0);
    m_topLayout->addWidget(m_iconLabel);
    m_topLayout->addSpacing(scaled(8));
    m_topLayout->addWidget(m_messageLabel);
    // The trailing stretch keeps the icon and message packed to the left.
    m_topLayout->addStretch();

    auto *buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(0);
    buttonRow->setContentsMargins(scaled(10), scaled(10), scaled(10), scaled(10));
    buttonRow->addStretch();
    buttonRow->addWidget(m_okButton);

    // On a screen smaller than the dialog its content scrolls.
    m_mainLayout = new QVBoxLayout(VaneScreenFit::install(this));
    m_mainLayout->setSpacing(0);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->addLayout(m_topLayout);
    m_mainLayout->addSpacing(scaled(8));
    m_mainLayout->addLayout(buttonRow);

    setWindowTitle(StrTable::LoadStr(kRowAppName));
    setWindowIcon(QIcon(getGlobalImage("app_img")));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    // Window-modal: it blocks only its parent window, not the whole application.
    setWindowModality(Qt::WindowModal);
}

void UpdateStatusDialog::setText(QString text) {
    m_messageLabel->setText(text);
}

void UpdateStatusDialog::hideOkButton(bool show) {
    m_okButton->setVisible(show);
}
