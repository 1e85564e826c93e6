#pragma once

// Shared set-up of the tests of the small input forms: the catalogue, display
// factor 1, and ways to reach the controls the user sees.

#include "testing/support/gui/gui_test.h"
#include "ui-agent/common/str_table.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_button.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace inputform {

class InputFormTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StrTable::InitStrTable(); }
    void SetUp() override { DPIinfo::getInstance().overrideForTest(1.0, 1.0); }

    vanegui::MessageCapture quiet;
};

// The dialog's own button with this caption (OK or Cancel).
inline VaneButton *buttonOf(QWidget *window, int captionRow) {
    for (VaneButton *b : window->findChildren<VaneButton *>()) {
        if (b->text() == StrTable::LoadStr(captionRow)) {
            return b;
        }
    }
    ADD_FAILURE() << "no button " << captionRow;
    return nullptr;
}

inline VaneButton *okOf(QWidget *window) {
    return buttonOf(window, 17);
}

inline VaneButton *cancelOf(QWidget *window) {
    return buttonOf(window, 12);
}

inline QLineEdit *field(QWidget *form, const char *name) {
    auto *f = form->findChild<QLineEdit *>(QLatin1String(name));
    if (f == nullptr) {
        ADD_FAILURE() << "no field " << name;
    }
    return f;
}

inline bool marked(const QLineEdit *f) {
    return f->property("error").toBool();
}

// The control a user finds by its caption: a label's buddy, or the button
// that shows the text.
inline QWidget *byCaption(QWidget *form, int row) {
    const QString text = StrTable::LoadStr(row);
    for (QLabel *l : form->findChildren<QLabel *>()) {
        if (l->text() == text && l->buddy() != nullptr) {
            return l;
        }
    }
    for (QAbstractButton *b : form->findChildren<QAbstractButton *>()) {
        if (b->text() == text) {
            return b;
        }
    }
    ADD_FAILURE() << "nothing captioned " << row;
    return nullptr;
}

} // namespace inputform
