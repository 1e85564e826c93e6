#pragma once

// Shared set-up of the tests of the small input forms: the catalogue, display
// factor 1, and ways to reach the controls the user sees.

#include "testing/support/gui/gui_test.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/input-dialog/proxy_setting_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_button.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <functional>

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

// Acts on the next proxy dialog once it shows, from inside its own loop.
inline void whenProxyDialogShown(std::function<void(UserInputDialog *, ProxySettingWidget *)> act) {
    vanegui::whenShownIf(
        [](QWidget *w) {
            auto *d = dynamic_cast<UserInputDialog *>(w);
            return d != nullptr && dynamic_cast<ProxySettingWidget *>(d->getInputWidget());
        },
        [act](QWidget *w) {
            auto *d = static_cast<UserInputDialog *>(w);
            act(d, static_cast<ProxySettingWidget *>(d->getInputWidget()));
        });
}

// A click where a button's caption is, so a wide check box is hit too.
inline void clickCaption(QWidget *form, int row) {
    QWidget *b = byCaption(form, row);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(6, b->height() / 2));
}

// The field a caption names.
inline QLineEdit *captioned(QWidget *form, int row) {
    return static_cast<QLineEdit *>(static_cast<QLabel *>(byCaption(form, row))->buddy());
}

// In the shown proxy dialog: Manual setup with this server and port.
inline void enterManualProxy(ProxySettingWidget *form, const char *server, const char *port) {
    clickCaption(form, 225);
    QLineEdit *s = captioned(form, 223);
    QLineEdit *p = captioned(form, 224);
    s->clear();
    p->clear();
    QTest::keyClicks(s, QString::fromLatin1(server));
    QTest::keyClicks(p, QString::fromLatin1(port));
}

} // namespace inputform
