// Gallery states of the widget library's basic controls.

#include "testing/gallery/gallery.h"

#include "widgets/image_manager.h"
#include "widgets/link_label.h"
#include "widgets/ui_path_manager.h"
#include "widgets/vane_button.h"
#include "widgets/vane_check_box.h"
#include "widgets/vane_combo_box.h"
#include "widgets/vane_footbar.h"
#include "widgets/vane_icon_button.h"
#include "widgets/vane_label.h"
#include "widgets/vane_radio_button.h"

#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// No size is set here, so each page takes whatever size its layout asks for.
QWidget *page() {
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("galleryPage"));
    w->setStyleSheet(QStringLiteral("QWidget#galleryPage { background-color: #ffffff; }"));
    return w;
}

// Every button type, enabled and disabled, and each icon button in its four
// pictures (the disabled row shows the disable picture).
const gallery::GalleryState buttons("widgets_buttons", [] {
    // The grid has one column per button type. Row 0 holds the enabled button, row 1 the same type
    // disabled, and rows 2 and 3 hold the icon buttons in the same way.
    QWidget *w = page();
    auto *grid = new QGridLayout(w);
    // Each caption sits at the index of the button type it labels; the third and fourth types are
    // labelled only with their numbers.
    const char *captions[] = {"Apply", "Cancel", "3", "4", "Default", "Delete"};
    for (int type = 0; type < 6; ++type) {
        // The loop index is passed straight to the constructor as the button type, so the types
        // run from 0 to 5.
        auto *on = new VaneButton(QString::fromLatin1(captions[type]), type);
        auto *off = new VaneButton(QString::fromLatin1(captions[type]), type);
        off->setEnabled(false);
        grid->addWidget(on, 0, type);
        grid->addWidget(off, 1, type);
    }
    const char *icons[] = {"bt_pagebar_backend", "bt_pagebar_back",    "bt_pagebar_next",
                           "bt_pagebar_nextend", "bt_pagebar_refresh", "bt_search_dropdown"};
    // Each icon name gets two buttons: the one in row 2 stays enabled and the one in row 3 is
    // disabled.
    for (int i = 0; i < 6; ++i) {
        grid->addWidget(new VaneIconButton(QString::fromLatin1(icons[i])), 2, i);
        auto *off = new VaneIconButton(QString::fromLatin1(icons[i]));
        off->setEnabled(false);
        grid->addWidget(off, 3, i);
    }
    return w;
});

// One column holds a checked, an unchecked and a disabled check box, two radio buttons with the
// first one chosen, and a combo box with two entries.
const gallery::GalleryState controls("widgets_controls", [] {
    QWidget *w = page();
    auto *column = new QVBoxLayout(w);
    auto *checked = new VaneCheckBox(QStringLiteral("Back up when the screen locks"));
    checked->setChecked(true);
    column->addWidget(checked);
    column->addWidget(new VaneCheckBox(QStringLiteral("Compress the uploaded blocks")));
    auto *offBox = new VaneCheckBox(QStringLiteral("Disabled option"));
    offBox->setEnabled(false);
    column->addWidget(offBox);
    auto *radio = new VaneRadioButton(QStringLiteral("Whole Mac"));
    radio->setChecked(true);
    column->addWidget(radio);
    column->addWidget(new VaneRadioButton(QStringLiteral("Chosen volumes")));
    auto *combo = new VaneComboBox;
    combo->addItems({QStringLiteral("Every day"), QStringLiteral("Every week")});
    column->addWidget(combo);
    return w;
});

const gallery::GalleryState footbarAndLabels("widgets_footbar_labels", [] {
    QWidget *w = page();
    // The fixed width of 480 gives the wrapped label a known width, so its height follows from the
    // text.
    w->setFixedWidth(480);
    auto *column = new QVBoxLayout(w);
    // Zero outer margins let the footbar span the full width. The inner text widget sets its own
    // 20-pixel side margins instead.
    column->setContentsMargins(0, 0, 0, 0);
    auto *label = new VaneLabel(QStringLiteral(
        "A styled label with word wrap grows in height so that every line of a longer text "
        "stays visible when the window is narrow."));
    label->setWordWrap(true);
    // The Minimum vertical policy keeps the label from shrinking below its size hint, so wrapped
    // lines are not clipped.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto *text = new QWidget;
    auto *textColumn = new QVBoxLayout(text);
    textColumn->setContentsMargins(20, 16, 20, 0);
    textColumn->addWidget(label);
    auto *link = new LinkLabel(QStringLiteral("Terms of use"));
    textColumn->addWidget(link);
    column->addWidget(text);
    // The stretch pushes the footbar to the bottom of the page whenever the page is taller than
    // its content.
    column->addStretch(1);

    auto *footbar = new VaneFootbar;
    footbar->pushLeftWidget(new VaneIconButton(QStringLiteral("bt_pagebar_refresh")));
    footbar->pushRightWidget(new VaneButton(QStringLiteral("Back"), VaneButtonCancel));
    footbar->pushRightWidget(new VaneButton(QStringLiteral("Next"), VaneButtonApply));
    footbar->init();
    column->addWidget(footbar);
    return w;
});

// Every picture of the image catalogue in its four states, on a light grey
// ground so that the sheet shadows show.
const gallery::GalleryState artwork("resources_artwork", [] {
    QWidget *w = page();
    // This replaces the white rule set by page() with a grey one for the same object name.
    w->setStyleSheet(QStringLiteral("QWidget#galleryPage { background-color: #e9ecef; }"));
    auto *grid = new QGridLayout(w);
    // The image list comes from images.json in the resource folder. If the file cannot be opened
    // or parsed, fromJson yields an empty document, names ends up empty, and the page is blank.
    QFile file(UIPathManager::getInstance().getPath(QStringLiteral("resource_path")) +
               QStringLiteral("/images.json"));
    file.open(QIODevice::ReadOnly);
    // The file is expected to hold an object whose "images" member is an array of image names.
    const QJsonArray names =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("images")).toArray();
    // The order of this array sets the column order: Normal, Hover, Click and then Disable in
    // columns 1 to 4.
    const ImageManager::ImageType states[] = {ImageManager::Normal, ImageManager::Hover,
                                              ImageManager::Click, ImageManager::Disable};
    int row = 0;
    // Each name gets one row: its text in column 0, then one picture per state.
    for (const QJsonValue &name : names) {
        grid->addWidget(new QLabel(name.toString()), row, 0);
        for (int column = 0; column < 4; ++column) {
            auto *picture = new QLabel;
            picture->setPixmap(getGlobalImage(name.toString(), states[column]));
            grid->addWidget(picture, row, column + 1);
        }
        ++row;
    }
    return w;
});

} // namespace
