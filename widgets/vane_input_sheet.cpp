/*
 * A sheet that asks for one line of text. A private helper builds a prompt label, a line edit and
 * Ok and Discard buttons, and lays them out again whenever the prompt changes. exec() shows the
 * sheet, grows the window, may block the window's close button and runs a SheetEventLoop until
 * done() ends it with the clicked button's value; showSheet() only shows the sheet. While it is
 * shown, a filter on the window refuses close requests when blocking is on and hands key presses
 * on the window to clickSheetButtonForKey.
 */
#include "widgets/vane_input_sheet.h"

#include "widgets/component_strings.h"
#include "widgets/dpi_info.h"
#include "widgets/message_label.h"
#include "widgets/style_manager.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

int scaled(double designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

} // namespace

class VaneInputSheetPrivate : public QObject {
public:
    // The label, field, button box and this helper are all children of the sheet, so they are
    // deleted with it.
    explicit VaneInputSheetPrivate(VaneInputSheet *owner)
        : QObject(owner), sheet(owner), promptLabel(new MessageLabel(owner)),
          lineEdit(new QLineEdit(owner)), buttonBox(new QDialogButtonBox(owner)) {}

    void initialize();
    void setupLayout();
    void setStandardButtons(QDialogButtonBox::StandardButtons buttons) {
        buttonBox->setStandardButtons(buttons);
    }
    QPushButton *button(QDialogButtonBox::StandardButton which) const {
        return buttonBox->button(which);
    }
    int getPreferredWidth() const;

    VaneInputSheet *sheet;
    MessageLabel *promptLabel;
    QLineEdit *lineEdit;
    QDialogButtonBox *buttonBox;
    SheetEventLoop loop;
};

void VaneInputSheetPrivate::initialize() {
    // Discard plays the cancel role, and its value is what exec() returns for it.
    setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Discard);
    QPushButton *ok = button(QDialogButtonBox::Ok);
    ok->setText(ComponentStrings::getInstance().getString(QStringLiteral("ok")));
    ok->setDefault(true);
    ok->setStyleSheet(getStyleSheet("component.apply_button"));
    QPushButton *cancel = button(QDialogButtonBox::Discard);
    cancel->setText(ComponentStrings::getInstance().getString(QStringLiteral("cancel")));
    cancel->setStyleSheet(getStyleSheet("component.cancel_button"));
    // Captions only, as on the message sheets: no theme icons.
    for (QAbstractButton *b : buttonBox->buttons()) {
        b->setIcon(QIcon());
    }
    sheet->setStyleSheet(getStyleSheet("component.message_sheet_other"));
    // Connected once here; through buttonClick, the clicked button's standard value becomes the
    // result.
    QObject::connect(buttonBox, &QDialogButtonBox::clicked, sheet, &VaneInputSheet::buttonClick);
    setupLayout();
}

int VaneInputSheetPrivate::getPreferredWidth() const {
    const QWidget *parent = sheet->parentWidget();
    if (parent == nullptr) {
        return 480;
    }
    const double p = parent->width() / DPIinfo::getInstance().getDPI();
    // Widths are in design pixels. A 1000 px parent at a DPI factor of 2 is 500 wide, which is
    // under 520, so the sheet takes 460, and setupLayout scales that back to 920 px.
    return p < 520 ? static_cast<int>(p - 40) : 480;
}

void VaneInputSheetPrivate::setupLayout() {
    // A widget holds only one layout, so the old one is deleted before the new one is set; the
    // child widgets stay, since they are children of the sheet.
    delete sheet->layout();
    auto *column = new QVBoxLayout(sheet);
    lineEdit->setFixedHeight(scaled(28));
    lineEdit->setStyleSheet(getStyleSheet("component.lineedit"));
    column->setContentsMargins(scaled(10), scaled(10), scaled(10), scaled(10));
    column->setSpacing(0);
    column->addWidget(promptLabel);
    column->addSpacing(scaled(8));
    column->addWidget(lineEdit);
    // Without buttons, neither the gap nor the empty box is added.
    if (!buttonBox->buttons().isEmpty()) {
        column->addSpacing(scaled(24));
        column->addWidget(buttonBox);
    }
    sheet->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    sheet->setFixedWidth(scaled(getPreferredWidth()));
    sheet->updateGeometry();
    // The fixed width together with adjustSize lets the height follow the wrapped prompt.
    sheet->adjustSize();
}

VaneInputSheet::VaneInputSheet(QWidget *parent)
    : VaneSheet(parent), d(new VaneInputSheetPrivate(this)) {
    d->initialize();
    m_blockWindowButton = true;
}

VaneInputSheet::VaneInputSheet(const QString &prompt, QWidget *parent) : VaneInputSheet(parent) {
    setText(prompt);
}

void VaneInputSheet::setText(const QString &prompt) {
    MessageLabel *label = d->promptLabel;
    label->setText(DPIinfo::getInstance().getScaledStyleSheet(
        QStringLiteral("<p style='line-height: 20px;'>%1</p>").arg(prompt)));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignTop);
    label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
    // Laid out again so that the height follows the new prompt.
    d->setupLayout();
}

QPushButton *VaneInputSheet::button(QMessageBox::StandardButton which) const {
    // QMessageBox and QDialogButtonBox standard buttons share their values, so the cast picks the
    // same button.
    return d->button(static_cast<QDialogButtonBox::StandardButton>(which));
}

void VaneInputSheet::setDefaultButton(QPushButton *button) {
    if (button != nullptr) {
        button->setDefault(true);
    }
}

QLineEdit *VaneInputSheet::getLineEdit() const {
    return d->lineEdit;
}

QString VaneInputSheet::getContent() const {
    return d->lineEdit->text();
}

void VaneInputSheet::showSheet() {
    show();
    d->loop.growWindowToFit(this);
    window()->installEventFilter(this);
    d->lineEdit->setFocus(Qt::OtherFocusReason);
}

int VaneInputSheet::exec() {
    show();
    d->loop.growWindowToFit(this);
    // Unlike showSheet(), exec() blocks the window's close button when asked and waits.
    d->loop.blockCloseButton(this, m_blockWindowButton);
    window()->installEventFilter(this);
    setFocus(Qt::TabFocusReason);
    d->lineEdit->setFocus(Qt::OtherFocusReason);
    // Blocks until done() exits the loop.
    return d->loop.exec(this);
}

void VaneInputSheet::done(int ret) {
    // Ends the loop with ret before the filter is removed and the sheet hidden; finished carries
    // the same value.
    d->loop.exit(this, m_blockWindowButton, ret);
    window()->removeEventFilter(this);
    hide();
    emit finished(ret);
}

void VaneInputSheet::buttonClick(QAbstractButton *which) {
    done(static_cast<int>(d->buttonBox->standardButton(which)));
}

bool VaneInputSheet::eventFilter(QObject *object, QEvent *event) {
    if (m_blockWindowButton && event->type() == QEvent::Close) {
        // Close requests are refused while blocking is on.
        event->ignore();
        return true;
    }
    if (event->type() != QEvent::KeyPress || object != window()) {
        return VaneSheet::eventFilter(object, event);
    }
    clickSheetButtonForKey(d->buttonBox, static_cast<QKeyEvent *>(event)->key());
    // A key press on the window is taken here either way, so it goes no further.
    return true;
}
