#include "ui-agent/input-dialog/user_input_dialog.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/user_input_widget.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_button.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"
#include "widgets/vane_screen_fit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

namespace {

const QColor kMaskColour(0, 0, 0, 20);

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

UserInputDialog::UserInputDialog(UserInputWidget *body, QWidget *parent)
    : QDialog(parent, Qt::WindowFlags()), m_body(body) {
    m_description = new QLabel(StrTable::LoadStr(73));
    m_description->setWordWrap(true);
    m_ok = new VaneButton(StrTable::LoadStr(17), VaneButtonApply);
    m_cancel = new VaneButton(StrTable::LoadStr(12), VaneButtonCancel);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    buttons->addWidget(m_ok, 2);
    buttons->addSpacing(scaled(8));
    buttons->addWidget(m_cancel, 2);

    // On a screen smaller than the dialog its content scrolls; the column
    // keeps the margins of a window's own layout.
    auto *column = new QVBoxLayout(VaneScreenFit::install(this));
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, this);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(0);
    column->addWidget(m_description);
    column->addSpacing(scaled(8));
    column->addWidget(m_body);
    column->addStretch();
    column->addLayout(buttons);

    connect(m_ok, &QPushButton::clicked, this, &UserInputDialog::slotOk);
    connect(m_body, &UserInputWidget::sigEnterPressed, this, &UserInputDialog::slotOk);
    connect(m_cancel, &QPushButton::clicked, this, &UserInputDialog::slotCancel);
    connect(m_body, &UserInputWidget::sigEscPressed, this, &UserInputDialog::slotCancel);

    QPalette background = palette();
    background.setBrush(QPalette::All, backgroundRole(), QBrush(QColor(QStringLiteral("white"))));
    setPalette(background);

    setFixedSize(scaled(500), scaled(200));
    setWindowModality(Qt::WindowModal);

    m_processingSheet =
        new VaneMessageSheet(VaneMessageSheet::Processing, StrTable::LoadStr(89), this);
    m_processingSheet->hide();
}

void UserInputDialog::setDescription(const QString &text) {
    m_description->setText(text);
    if (text.isEmpty()) {
        m_description->hide();
    }
}

void UserInputDialog::layMask() {
    // One mask serves every round: it shows and hides with the sheet.
    if (qobject_cast<VaneMask *>(m_processingSheet->parentWidget()) == nullptr) {
        VaneMask::createMask(m_processingSheet, this, kMaskColour);
    }
}

void UserInputDialog::createMask() {
    if (m_quit) {
        return;
    }
    layMask();
    m_processingSheet->exec();
}

void UserInputDialog::quitMask() {
    m_processingSheet->quit();
}

void UserInputDialog::quit() {
    m_processingSheet->quit();
    m_quit = true;
    close();
}

void UserInputDialog::slotOk() {
    // Return typed into a field under the sheet still reaches the body: the
    // request already running must not be sent a second time.
    if (!m_processingSheet->isHidden()) {
        return;
    }
    if (!m_body->internalValidate()) {
        m_body->performValidateFail();
        return;
    }
    layMask();
    emit sigOkClicked();
    if (!m_quit) {
        m_processingSheet->showSheetWithBlock();
    }
}

void UserInputDialog::slotCancel() {
    // The dialog stays up while its request runs; the owner's answer ends it.
    if (!m_processingSheet->isHidden()) {
        return;
    }
    reject();
    emit sigCancelClicked();
}
