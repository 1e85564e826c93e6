// Gallery states of the in-window sheets: a question with a second text, the
// one-time-code prompt, the application's certificate warning and a refusal
// over the folded main window (lower than the warning, which it grows to),
// each over a window with some content behind its mask.

#include "testing/gallery/gallery.h"

#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/quen_message_sheet.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/edit_connection_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/main-window/main_window.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_mask.h"
#include "widgets/vane_message_sheet.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Builds a white page with a label, a line edit and a button, sized from the display factor (at a
// factor of 1.5 it is 960 by 630). The object-name selector keeps the white background on the page
// itself, not on its children, so the sheet and mask have real content behind them.
QWidget *windowBehind() {
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("galleryPage"));
    w->setStyleSheet(QStringLiteral("QWidget#galleryPage { background-color: #ffffff; }"));
    const double dpi = DPIinfo::getInstance().getDPI();
    w->resize(int(640 * dpi), int(420 * dpi));
    auto *column = new QVBoxLayout(w);
    column->addWidget(new QLabel(QStringLiteral("Server address")));
    column->addWidget(new QLineEdit(QStringLiteral("nas.example")));
    column->addWidget(new QPushButton(QStringLiteral("Next")));
    column->addStretch();
    return w;
}

// Puts the mask over the window, then shows the sheet on it. It returns the window rather than the
// sheet, so the gallery shows and grabs the window, and the picture holds the content, the mask
// and the sheet together.
template <class Sheet> QWidget *masked(QWidget *w, Sheet *sheet) {
    VaneMask::createMask(sheet, w);
    sheet->showSheet();
    return w;
}

const gallery::GalleryState question("sheet_message_question", [] {
    QWidget *w = windowBehind();
    // The main text carries bold markup, so the picture shows whether the question sheet draws it
    // as rich text.
    return masked(w, new VaneMessageSheet(VaneMessageSheet::Question,
                                          QStringLiteral("Remove the task <b>Daily</b>?"),
                                          QStringLiteral("Its backup versions stay on the server."),
                                          w));
});

const gallery::GalleryState input("sheet_input_otp", [] {
    StrTable::InitStrTable();
    QWidget *w = windowBehind();
    auto *sheet = new VaneInputSheet(StrTable::LoadStr(84), w);
    // The line edit is filled with six digits, so the picture shows an entered code rather than an
    // empty field.
    sheet->getLineEdit()->setText(QStringLiteral("123456"));
    return masked(w, sheet);
});

const gallery::GalleryState certificate("sheet_app_certificate_warning", [] {
    StrTable::InitStrTable();
    QWidget *w = windowBehind();
    // Row 212 gets the server name and an escaped tag, so the second argument shows as literal
    // text instead of bold. The links in row 209 get the link colour written in front of their
    // href. The two paragraphs are kept apart by a shorter empty paragraph.
    const QString text =
        QStringLiteral("<p style='line-height: 18px;'>%1</p><p style='line-height: 12px;'></p>"
                       "<p style='line-height: 18px;'>%2</p>")
            .arg(StrTable::LoadStr(212).arg(QStringLiteral("nas.example"),
                                            QStringLiteral("&lt;b&gt;other&lt;/b&gt;")),
                 StrTable::LoadStr(209).replace(QStringLiteral("href="),
                                                QStringLiteral("style='color:#0086E5;'href=")));
    // The sheet starts with no text and two buttons, whose labels come from rows 20 and 12. Its
    // body is then set by the next call from the HTML built above.
    auto *sheet = new QuenMessageSheet(VaneMessageSheet::Question, QString(),
                                       {StrTable::LoadStr(20), StrTable::LoadStr(12)}, w);
    sheet->setText(text, false);
    return masked(w, sheet);
});

const gallery::GalleryState refusal("sheet_warning_refusal_over_folded_main_window", [] {
    StrTable::InitStrTable();
    auto *w = new MainWindow;
    // The main window is folded before the sheet goes on, so the warning is laid over the lower,
    // folded window.
    w->slotExpandBtnClicked();
    return masked(static_cast<QWidget *>(w),
                  new VaneMessageSheet(VaneMessageSheet::Warning, ErrorHelper::refusedText(), w));
});

// The same refusal over the dialog that edits the link, as the daemon's
// answer to a standard user's change comes back.
const gallery::GalleryState editRefusal("sheet_warning_refusal_over_edit_dialog", [] {
    StrTable::InitStrTable();
    vaneui::ConnectionInfo stored;
    stored.address = QStringLiteral("nas.example");
    stored.username = QStringLiteral("alice");
    auto *dialog = new UserInputDialog(new EditConnectionWidget(stored, nullptr), nullptr);
    dialog->setWindowTitle(StrTable::LoadStr(240));
    dialog->setDescription(StrTable::LoadStr(73));
    const double dpi = DPIinfo::getInstance().getDPI();
    // These are the same 500 by 250 points the editor's own gallery state uses, scaled by the
    // display factor, so both dialogs are drawn at one size.
    dialog->setFixedSize(int(500 * dpi), int(250 * dpi));
    return masked(
        static_cast<QWidget *>(dialog),
        new VaneMessageSheet(VaneMessageSheet::Warning, ErrorHelper::refusedText(), dialog));
});

} // namespace
