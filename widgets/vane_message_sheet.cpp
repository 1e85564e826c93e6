/*
 * Message sheets show a text label, optional informative text, an icon or animation, and Ok or
 * Discard buttons. A type number picks the icon, buttons, Ok caption and style in initialize(),
 * and every change of text, icon or informative text rebuilds the layout. exec() shows the sheet,
 * grows the window, may block its close button and runs a SheetEventLoop until a button click
 * reaches done(). While the sheet is shown, a window filter keeps Tab and Backtab inside the
 * sheet's focus list and hands other keys to clickSheetButtonForKey. The free functions use a
 * masked sheet when given a parent, and a QMessageBox otherwise.
 */
#include "widgets/vane_message_sheet.h"

#include "widgets/accessible_filter.h"
#include "widgets/component_strings.h"
#include "widgets/dialog_button_box_style.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/message_label.h"
#include "widgets/style_manager.h"
#include "widgets/vane_mask.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

// Truncates, e.g. 28 design pixels at a factor of 1.5 give 42.
int scaled(double designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

QString componentText(const char *key) {
    return ComponentStrings::getInstance().getString(QString::fromLatin1(key));
}

// The look of a message type: an image catalogue name (null for none), the standard buttons, the
// key of the Ok caption and the style-sheet name.
struct TypeLook {
    const char *icon;
    QDialogButtonBox::StandardButtons buttons;
    const char *okCaption;
    const char *style;
};

// Types 0 and 6 use the processing style with no buttons; 1 and 2 have only Ok; 3, 4 and 5 add
// Discard, and 4 has its own Ok caption key. Any other number gets no icon, no buttons and the
// plain style.
TypeLook lookOf(int type) {
    const QDialogButtonBox::StandardButtons okOnly = QDialogButtonBox::Ok;
    const QDialogButtonBox::StandardButtons okCancel =
        QDialogButtonBox::Ok | QDialogButtonBox::Discard;
    switch (type) {
    case 0:
        return {"app_img", QDialogButtonBox::NoButton, nullptr,
                "component.message_sheet_processing"};
    case 1:
        return {"icon_information", okOnly, "ok", "component.message_sheet_other"};
    case 2:
        return {"icon_warning", okOnly, "ok", "component.message_sheet_other"};
    case 3:
        return {"icon_question", okCancel, "ok", "component.message_sheet_other"};
    case 4:
        return {"icon_information", okCancel, "wizard_client_upgrade",
                "component.message_sheet_other"};
    case 5:
        return {"icon_warning", okCancel, "ok", "component.message_sheet_other"};
    case 6:
        return {nullptr, QDialogButtonBox::NoButton, nullptr, "component.message_sheet_processing"};
    default:
        return {nullptr, QDialogButtonBox::NoButton, nullptr, "component.message_sheet_other"};
    }
}

// A focus candidate for Tab: enabled, visible and taking tab focus.
bool takesTabFocus(const QWidget *w) {
    // focusPolicy is a flag set, so the test passes for TabFocus, StrongFocus and WheelFocus
    // alike.
    return w != nullptr && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible();
}

} // namespace

class VaneMessageSheetPrivate : public QObject {
public:
    // Only framed rows get the two container widgets; otherwise both stay null, and setupLayout
    // nests plain layouts instead.
    VaneMessageSheetPrivate(VaneMessageSheetBase *owner, const VaneMessageSheetBase::Layout &look)
        : QObject(owner), sheet(owner), layout(look), textLabel(new MessageLabel(owner)),
          iconLabel(new QLabel(owner)), buttonBox(new QDialogButtonBox(owner)),
          textColumn(look.framedRows ? new QWidget(owner) : nullptr),
          contentRow(look.framedRows ? new QWidget(owner) : nullptr) {}

    // Empty captions, so the catalogue strings are used.
    void initialize() { initialize(MsgBoxCustomBtnText()); }
    void initialize(const MsgBoxCustomBtnText &captions);
    void setupLayout();
    void setIcon(QMessageBox::Icon icon);
    void setIconPixmap(const QPixmap &pixmap) { iconLabel->setPixmap(pixmap); }
    void setStandardButtons(QDialogButtonBox::StandardButtons buttons) {
        buttonBox->setStandardButtons(buttons);
    }
    QPushButton *button(QDialogButtonBox::StandardButton which) const {
        return buttonBox->button(which);
    }
    int getPreferredWidth() const;

    VaneMessageSheetBase *sheet;
    VaneMessageSheetBase::Layout layout;
    MessageLabel *textLabel;
    MessageLabel *informativeLabel = nullptr;
    QLabel *iconLabel;
    int type = 0;
    QDialogButtonBox *buttonBox;
    SheetEventLoop loop;
    // Filled on each show with the sheet's focusable widgets; the first and last that take Tab are
    // kept as wrap targets.
    QList<QWidget *> focusList;
    QWidget *firstFocus = nullptr;
    QWidget *lastFocus = nullptr;
    QWidget *textColumn;
    QWidget *contentRow;
};

void VaneMessageSheetPrivate::initialize(const MsgBoxCustomBtnText &captions) {
    const TypeLook look = lookOf(type);
    // An empty pixmap hides the icon label in setupLayout, unless a movie is set.
    setIconPixmap(look.icon != nullptr ? getGlobalImage(look.icon) : QPixmap());
    setStandardButtons(look.buttons);
    // Each button exists only when the type's buttons include it.
    if (QPushButton *ok = button(QDialogButtonBox::Ok)) {
        // A non-empty caption from the caller wins over the type's key.
        ok->setText(captions.okText.isEmpty() ? componentText(look.okCaption) : captions.okText);
        ok->setDefault(true);
        ok->setStyleSheet(getStyleSheet("component.apply_button"));
        ok->setFixedHeight(scaled(28));
        ok->setMinimumWidth(scaled(120));
    }
    if (QPushButton *cancel = button(QDialogButtonBox::Discard)) {
        cancel->setText(captions.cancelText.isEmpty() ? componentText("cancel")
                                                      : captions.cancelText);
        cancel->setStyleSheet(getStyleSheet("component.cancel_button"));
        cancel->setFixedHeight(scaled(28));
        cancel->setMinimumWidth(scaled(80));
    }
    sheet->setStyleSheet(getStyleSheet(look.style));
    // UniqueConnection, because initialize runs again on setMessageType; a second connection would
    // call buttonClick twice per click.
    QObject::connect(buttonBox, &QDialogButtonBox::clicked, sheet,
                     &VaneMessageSheetBase::buttonClick, Qt::UniqueConnection);
    DialogButtonBoxStyle::install(buttonBox);
    setupLayout();
    // The sheet also filters these labels and buttons; eventFilter passes their key presses on to
    // VaneSheet::eventFilter.
    textLabel->installEventFilter(sheet);
    if (informativeLabel != nullptr) {
        informativeLabel->installEventFilter(sheet);
        informativeLabel->setStyleSheet(getStyleSheet("component.message_sheet_informative_text"));
    }
    // setStandardButtons may have made new buttons, so the filter goes on the current ones.
    for (QPushButton *b : {button(QDialogButtonBox::Ok), button(QDialogButtonBox::Discard)}) {
        if (b != nullptr) {
            b->installEventFilter(sheet);
        }
    }
    textLabel->setStyleSheet(getStyleSheet("component.message_sheet_text"));
}

void VaneMessageSheetPrivate::setIcon(QMessageBox::Icon icon) {
    QStyle *style = sheet->style();
    QIcon standard;
    switch (icon) {
    case QMessageBox::Information:
        standard = style->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, sheet);
        break;
    case QMessageBox::Warning:
        standard = style->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, sheet);
        break;
    case QMessageBox::Critical:
        standard = style->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, sheet);
        break;
    case QMessageBox::Question:
        standard = style->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, sheet);
        break;
    default:
        break;
    }
    // Also reached for NoIcon and any other value, which leaves no picture.
    if (standard.isNull()) {
        setIconPixmap(QPixmap());
        return;
    }
    const int extent = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, sheet);
    const double dpi = DPIinfo::getInstance().getDPI();
    // The style's icon extent is scaled by the DPI factor, e.g. 32 at 1.5 gives 48.
    const QSize size(qRound(extent * dpi), qRound(extent * dpi));
    setIconPixmap(standard.pixmap(extent, extent)
                      .scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

int VaneMessageSheetPrivate::getPreferredWidth() const {
    const QWidget *parent = sheet->parentWidget();
    if (parent == nullptr) {
        return 540;
    }
    // The parent's width in design pixels. Examples: 500 gives 460, exactly 540 gives 480, 560
    // gives 520, and 800 is capped at 540.
    const double p = parent->width() / DPIinfo::getInstance().getDPI();
    if (p < 540) {
        return static_cast<int>(p - 40);
    }
    if (p == 540) {
        return 480;
    }
    return static_cast<int>(qMin(540.0, p - 40));
}

void VaneMessageSheetPrivate::setupLayout() {
    // The old layouts go first, and with framed rows so do those of the two containers, because a
    // widget takes only one layout; the widgets themselves stay as children.
    delete sheet->layout();
    if (layout.framedRows) {
        delete contentRow->layout();
        delete textColumn->layout();
    }
    auto *main = new QVBoxLayout(sheet);
    main->setContentsMargins(scaled(20), scaled(layout.topMargin), scaled(20), scaled(10));
    main->setSpacing(0);
    // Framed rows put the text and the icon row in widgets of their own, so
    // the rows take part in the focus chain and in style sheets.
    auto *column = new QVBoxLayout(textColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *row = new QHBoxLayout(contentRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    iconLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    // A movie counts as an icon even without a pixmap, so the animation type still shows its
    // label.
    const bool iconShown =
        !iconLabel->pixmap(Qt::ReturnByValue).isNull() || iconLabel->movie() != nullptr;
    iconLabel->setVisible(iconShown);

    column->addWidget(textLabel);
    if (informativeLabel != nullptr) {
        column->addSpacing(scaled(6));
        column->addWidget(informativeLabel);
    }
    if (iconShown) {
        row->addWidget(iconLabel, 0, Qt::AlignTop);
        row->addSpacing(scaled(20));
    }
    if (layout.framedRows) {
        row->addWidget(textColumn);
        main->addWidget(contentRow);
    } else {
        row->addLayout(column);
        main->addLayout(row);
    }
    if (!buttonBox->buttons().isEmpty()) {
        // The design gap comes from the layout; with no buttons, both the box and its gap are left
        // out.
        main->addSpacing(scaled(layout.buttonGap));
        main->addWidget(buttonBox);
    }
    sheet->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    // With a fixed width, adjustSize lets the height follow the wrapped text.
    sheet->setFixedWidth(scaled(getPreferredWidth()));
    sheet->updateGeometry();
    sheet->adjustSize();
}

VaneMessageSheetBase::VaneMessageSheetBase(const Layout &layout, QWidget *parent)
    : VaneSheet(parent), d(new VaneMessageSheetPrivate(this, layout)) {}

// The type is stored before the private initialize reads it.
void VaneMessageSheetBase::initialize(int type, const MsgBoxCustomBtnText &captions) {
    d->type = type;
    d->initialize(captions);
}

// The movie is a child of the icon label and is 32 design pixels square; it starts playing only in
// exec().
void VaneMessageSheetBase::initializeAnimation(const QString &movieFile) {
    d->type = Animation;
    auto *movie = new QMovie(movieFile, QByteArray(), d->iconLabel);
    const int side = qRound(32 * DPIinfo::getInstance().getDPI());
    movie->setScaledSize(QSize(side, side));
    d->iconLabel->setMovie(movie);
    d->initialize();
}

void VaneMessageSheetBase::setMessageText(const QString &text, bool wrap) {
    MessageLabel *label = d->textLabel;
    // wrap only adds the line-height paragraph; the label word-wraps either way.
    const QString shown =
        wrap ? QStringLiteral("<p style='line-height: 24px;'>%1</p>").arg(text) : text;
    label->setText(DPIinfo::getInstance().getScaledStyleSheet(shown));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignTop);
    // StrongFocus and keyboard link access let Tab reach the text and its links.
    label->setFocusPolicy(Qt::StrongFocus);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                   Qt::LinksAccessibleByKeyboard);
    label->setOpenExternalLinks(true);
    label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
    d->setupLayout();
}

namespace {

// The library's own look: no framed rows, the default font on the
// informative text.
const VaneMessageSheetBase::Layout libraryLayout{20, 20, false, false};

} // namespace

VaneMessageSheet::VaneMessageSheet(MessageType type, QWidget *parent)
    : VaneMessageSheetBase(libraryLayout, parent) {
    initialize(type);
    setBlockWindowButton(true);
}

VaneMessageSheet::VaneMessageSheet(MessageType type, const QString &text, QWidget *parent)
    : VaneMessageSheet(type, parent) {
    setText(text);
}

VaneMessageSheet::VaneMessageSheet(MessageType type, const QString &text,
                                   const QString &informativeText, QWidget *parent)
    : VaneMessageSheet(type, parent) {
    setText(text);
    setInformativeText(informativeText);
}

VaneMessageSheet::VaneMessageSheet(MessageType type, const QString &text,
                                   const MsgBoxCustomBtnText &buttonTexts, QWidget *parent)
    : VaneMessageSheetBase(libraryLayout, parent) {
    initialize(type, buttonTexts);
    setBlockWindowButton(true);
    setText(text);
}

VaneMessageSheet::VaneMessageSheet(const QString &text, const QString &movieFile, QWidget *parent)
    : VaneMessageSheetBase(libraryLayout, parent) {
    initializeAnimation(movieFile);
    setBlockWindowButton(true);
    setText(text);
}

void VaneMessageSheet::setText(const QString &text) {
    setMessageText(text, true);
}

void VaneMessageSheet::showSheetWithBlock() {
    show();
    // Like exec(), but without waiting or moving focus: it shows the sheet, grows the window and
    // blocks its close button.
    growWindowToFit();
    blockWindowButton();
    window()->installEventFilter(this);
}

void VaneMessageSheetBase::growWindowToFit() {
    d->loop.growWindowToFit(this);
}

void VaneMessageSheetBase::blockWindowButton() {
    d->loop.blockCloseButton(this, m_blockWindowButton);
}

void VaneMessageSheetBase::setInformativeText(const QString &text) {
    // Empty text removes the label. deleteLater defers the deletion to the event loop, and the
    // null pointer keeps later calls from using the label.
    if (text.isEmpty()) {
        if (d->informativeLabel != nullptr) {
            d->informativeLabel->hide();
            d->informativeLabel->deleteLater();
            d->informativeLabel = nullptr;
        }
        d->setupLayout();
        return;
    }
    if (d->informativeLabel == nullptr) {
        auto *label = new MessageLabel(this);
        // Text selection and link flags follow the style's message-box hint.
        label->setTextInteractionFlags(static_cast<Qt::TextInteractionFlags>(
            style()->styleHint(QStyle::SH_MessageBox_TextInteractionFlags, nullptr, this)));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setOpenExternalLinks(true);
        label->setWordWrap(true);
        label->setFocusPolicy(Qt::StrongFocus);
        label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
        if (d->layout.tooltipFontOnInformativeText) {
            label->setFont(QToolTip::font());
        }
        label->setStyleSheet(getStyleSheet("component.message_sheet_informative_text"));
        label->installEventFilter(this);
        d->informativeLabel = label;
    }
    d->informativeLabel->setText(DPIinfo::getInstance().getScaledStyleSheet(
        QStringLiteral("<p style='line-height: 20px;'>%1</p>").arg(text)));
    d->setupLayout();
}

void VaneMessageSheetBase::setIcon(const QPixmap &pixmap) {
    // An explicit pixmap replaces the type's icon; an empty one hides the label.
    d->setIconPixmap(pixmap);
    d->setupLayout();
}

void VaneMessageSheetBase::setMessageType(MessageType type) {
    // Rebuilds the icon, buttons and style for the new type.
    initialize(type);
}

QPushButton *VaneMessageSheetBase::button(QMessageBox::StandardButton which) const {
    return d->button(static_cast<QDialogButtonBox::StandardButton>(which));
}

void VaneMessageSheetBase::setDefaultButton(QPushButton *button) {
    if (button != nullptr) {
        button->setDefault(true);
    }
}

void VaneMessageSheetBase::showSheet() {
    show();
    growWindowToFit();
    // Unlike exec(), this neither blocks the close button nor waits.
    window()->installEventFilter(this);
}

int VaneMessageSheetBase::exec() {
    show();
    growWindowToFit();
    blockWindowButton();
    window()->installEventFilter(this);
    // Starting focus on the text lets Tab then walk the sheet's list.
    d->textLabel->setFocus(Qt::TabFocusReason);
    // The movie is started here, since initializeAnimation only sets it; an invalid file is
    // skipped.
    if (d->type == Animation) {
        QMovie *movie = d->iconLabel->movie();
        if (movie != nullptr && movie->isValid()) {
            movie->start();
        }
    }
    // Returns the value given to done(): a button's standard value, or whatever a caller passes.
    return d->loop.exec(this);
}

void VaneMessageSheetBase::done(int ret) {
    // The loop gets ret first; then the window filter is removed and the sheet hides, and finished
    // carries the same value.
    d->loop.exit(this, m_blockWindowButton, ret);
    window()->removeEventFilter(this);
    hide();
    emit finished(ret);
}

void VaneMessageSheetBase::buttonClick(QAbstractButton *which) {
    // The standard value of the clicked button, e.g. 1024 for Ok, becomes the result.
    done(static_cast<int>(d->buttonBox->standardButton(which)));
}

void VaneMessageSheetBase::showEvent(QShowEvent *event) {
    // The box itself never takes focus, so Tab stops on the buttons.
    d->buttonBox->setFocusPolicy(Qt::NoFocus);
    for (QPushButton *b : {d->button(QDialogButtonBox::Ok), d->button(QDialogButtonBox::Discard)}) {
        if (b != nullptr) {
            b->setFocusPolicy(Qt::StrongFocus);
        }
    }
    // The children are already visible here: Qt shows them before it sends
    // the parent's show event.
    d->focusList = accessibleList(this, AccessibleFilter({this}, Qt::NoFocus));
    d->firstFocus = nullptr;
    d->lastFocus = nullptr;
    // firstFocus and lastFocus are the first and last entries that take Tab, and serve as the wrap
    // targets of restrictedFocus; both stay null when no entry takes Tab.
    for (QWidget *w : d->focusList) {
        if (w->focusPolicy() & Qt::TabFocus) {
            if (d->firstFocus == nullptr) {
                d->firstFocus = w;
            }
            d->lastFocus = w;
        }
    }
    VaneSheet::showEvent(event);
}

bool VaneMessageSheetBase::eventFilter(QObject *object, QEvent *event) {
    // Close events on the window and on any filtered child are refused while blocking is on.
    if (m_blockWindowButton && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    if (event->type() != QEvent::KeyPress || !isVisible()) {
        return VaneSheet::eventFilter(object, event);
    }
    const int key = static_cast<QKeyEvent *>(event)->key();
    // Only key presses delivered to the window itself are handled below.
    if (object != window()) {
        return VaneSheet::eventFilter(object, event);
    }
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        restrictedFocus(object, key);
    } else {
        clickSheetButtonForKey(d->buttonBox, key);
    }
    // Handled keys stop here.
    return true;
}

bool VaneMessageSheetBase::focusNextPrevChild(bool next) {
    // Tab on a focused widget of the sheet (after a label's own links) ends
    // here instead of walking the window's whole focus chain.
    QWidget *from = window()->focusWidget();
    // Steps from the window's focus widget, or from the window when nothing has focus.
    restrictedFocus(from != nullptr ? from : window(), next ? Qt::Key_Tab : Qt::Key_Backtab);
    return true;
}

void VaneMessageSheetBase::restrictedFocus(QObject *object, int key) {
    auto *from = qobject_cast<QWidget *>(object);
    if (from == nullptr) {
        return;
    }
    // Step on from where the focus is, so repeated Tabs walk the sheet's
    // widgets instead of landing on the same one.
    QWidget *start = from;
    if (from == window() && from->focusWidget() != nullptr) {
        start = from->focusWidget();
    }
    const bool forward = key == Qt::Key_Tab;
    QWidget *candidate = start;
    do {
        // Walks the focus chain until a widget takes Tab or the walk comes back to start.
        candidate = forward ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
    } while (candidate != start && !takesTabFocus(candidate));
    // A candidate outside the sheet's list, e.g. past its last button, means wrapping: Tab goes to
    // firstFocus and Backtab to lastFocus.
    if (takesTabFocus(candidate) && d->focusList.contains(candidate)) {
        candidate->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return;
    }
    QWidget *fallback = forward ? d->firstFocus : d->lastFocus;
    if (fallback != nullptr) {
        fallback->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    }
}

namespace {

// The sheet over the parent's window, for one message.
int runSheet(VaneMessageSheet *sheet, QWidget *parent) {
    // The mask covers the parent's window and takes the sheet as its child, so after exec() the
    // sheet's parent is the mask.
    VaneMask::createMask(sheet, parent->window(), QColor(0, 0, 0, 20));
    const int ret = sheet->exec();
    QWidget *mask = sheet->parentWidget();
    // The sheet is deleted before its mask, which would otherwise delete it as a child.
    delete sheet;
    // Each message brings its own mask; the used one would only pile up.
    if (qobject_cast<VaneMask *>(mask) != nullptr) {
        delete mask;
    }
    return ret;
}

int runBox(QMessageBox::Icon icon, const QString &title, const QString &text,
           const QString &informativeText, const char *style, bool confirm,
           const MsgBoxCustomBtnText &captions) {
    // A stand-alone box without a parent, used when there is no widget to cover.
    QMessageBox box;
    box.setIcon(icon);
    box.setWindowTitle(title);
    box.setText(text);
    if (!informativeText.isEmpty()) {
        box.setInformativeText(informativeText);
    }
    box.setStandardButtons(confirm ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
    // Captions only, as on the sheets: no theme icons.
    for (QAbstractButton *button : box.buttons()) {
        button->setIcon(QIcon());
    }
    box.setStyleSheet(getStyleSheet(style));
    QAbstractButton *ok = box.button(QMessageBox::Ok);
    ok->setText(captions.okText.isEmpty() ? componentText("ok") : captions.okText);
    ok->setStyleSheet(getStyleSheet("component.apply_button"));
    if (confirm) {
        QAbstractButton *cancel = box.button(QMessageBox::Cancel);
        cancel->setText(captions.cancelText.isEmpty() ? componentText("cancel")
                                                      : captions.cancelText);
        cancel->setStyleSheet(getStyleSheet("component.cancel_button"));
        // Only confirmations are made window modal, and shown and raised before exec().
        box.setWindowModality(Qt::WindowModal);
        box.show();
        box.raise();
    }
    // Returns the standard value of the pressed button, e.g. QMessageBox::Ok.
    return box.exec();
}

} // namespace

void showInfoMsg(const QString &title, const QString &text, QWidget *parent) {
    // With a parent the message is a masked sheet and the title is not used; without one it is a
    // titled QMessageBox.
    if (parent != nullptr) {
        runSheet(new VaneMessageSheet(VaneMessageSheet::Information, text, parent), parent);
        return;
    }
    runBox(QMessageBox::Information, title, text, QString(), "component.info_message_box", false,
           {});
}

void showWarningMsg(const QString &title, const QString &text, QWidget *parent) {
    showWarningMsg(title, text, QString(), parent);
}

void showWarningMsg(const QString &title, const QString &text, const QString &informativeText,
                    QWidget *parent) {
    if (parent != nullptr) {
        runSheet(new VaneMessageSheet(VaneMessageSheet::Warning, text, informativeText, parent),
                 parent);
        return;
    }
    runBox(QMessageBox::Warning, title, text, informativeText, "component.warning_message_box",
           false, {});
}

int showConfirmMsgCustomBtn(const QString &title, const QString &text,
                            const MsgBoxCustomBtnText &buttonTexts, QWidget *parent) {
    // Returns the standard value of the clicked sheet button.
    if (parent != nullptr) {
        return runSheet(new VaneMessageSheet(VaneMessageSheet::Question, text, buttonTexts, parent),
                        parent);
    }
    return runBox(QMessageBox::Question, title, text, QString(), "component.confirm_message_box",
                  true, buttonTexts);
}

int showConfirmMsg(const QString &title, const QString &text, QWidget *parent) {
    return showConfirmMsgCustomBtn(title, text, MsgBoxCustomBtnText(), parent);
}

void showUpgradingMsg(const QString &title, const QString &text, QWidget *parent) {
    if (parent != nullptr) {
        runSheet(new VaneMessageSheet(VaneMessageSheet::Upgrade, text, parent), parent);
        return;
    }
    // Without a parent, the box uses the warning icon and only Ok.
    runBox(QMessageBox::Warning, title, text, QString(), "component.upgrading_message_box", false,
           {});
}
