/*
 * Tests the choice widgets. A ComboBoxSelectWidget takes entries as value, enabled flag and text.
 * A DisableItemDelegate greys every entry whose UserRole+1 mark is not true, and getSelection
 * returns the current entry's value or 0 when there is none. OpenDelegate exposes the protected
 * initStyleOption, so the delegate's style option can be compared with the one its base
 * QStyledItemDelegate produces for the same index. The DisplayLabel tests cover DPI scaling of its
 * spacing and minimum heights, and word wrap of its value beside a description of fixed width.
 */
#include "ui-agent/input-dialog/combo_box_select_widget.h"
#include "ui-agent/input-dialog/disable_item_delegate.h"
#include "ui-agent/tests/input_form_fixture.h"
#include "ui-agent/wizard/display_label.h"
#include "widgets/vane_combo_box.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHBoxLayout>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

namespace inputform {
namespace {

// An empty subclass gives these tests their own suite name while reusing InputFormTest's setup.
class ChoiceWidgetTest : public InputFormTest {};

// The style options of the delegate and of its base, which only the item
// views ask for.
class OpenDelegate : public DisableItemDelegate {
public:
    using DisableItemDelegate::DisableItemDelegate;
    // Goes through the DisableItemDelegate override, which the views would call.
    QStyleOptionViewItem optionFor(const QModelIndex &index) const {
        QStyleOptionViewItem option;
        initStyleOption(&option, index);
        return option;
    }
    // Calls the base class explicitly to get the option without the delegate's changes, as the
    // reference.
    QStyleOptionViewItem baseOptionFor(const QModelIndex &index) const {
        QStyleOptionViewItem option;
        QStyledItemDelegate::initStyleOption(&option, index);
        return option;
    }
};

TEST_F(ChoiceWidgetTest, DisabledEntryIsGreyAndCannotBeChosen) {
    ComboBoxSelectWidget body(QStringLiteral("Pick one"), nullptr);
    // The first argument becomes the item data (itemData(1) is 3 below) and the second the enabled
    // mark. The order of insertion sets the rows.
    body.insertItem(2, true, QStringLiteral("PC"));
    body.insertItem(3, false, QStringLiteral("Physical server"));
    body.insertItem(7, true, QStringLiteral("Other"));
    body.show();
    // An active window is needed for the key clicks to reach the combo box.
    QApplication::setActiveWindow(&body);
    VaneComboBox *combo = body.comboBox();
    ASSERT_NE(qobject_cast<DisableItemDelegate *>(combo->itemDelegate()), nullptr);

    auto *model = qobject_cast<QStandardItemModel *>(combo->model());
    ASSERT_NE(model, nullptr);
    QStandardItem *disabled = model->item(1);
    EXPECT_FALSE(disabled->isEnabled());
    EXPECT_EQ(disabled->foreground().color(), QColor(Qt::lightGray));
    // UserRole+1 carries the enabled mark as a bool, false for the disabled row and true for the
    // others.
    EXPECT_EQ(disabled->data(Qt::UserRole + 1), QVariant(false));
    EXPECT_EQ(model->item(0)->data(Qt::UserRole + 1), QVariant(true));
    EXPECT_EQ(combo->itemData(1).toInt(), 3);
    EXPECT_EQ(body.getSelection(), 2) << "the first entry is current";

    // The keyboard steps over the disabled entry, both ways.
    combo->setFocus();
    // Down from "PC" passes over row 1 to "Other" (value 7), and Up comes back to value 2, not 3.
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(body.getSelection(), 7);
    QTest::keyClick(combo, Qt::Key_Up);
    EXPECT_EQ(body.getSelection(), 2);

    // A click on it in the open list leaves the choice as it was.
    combo->showPopup();
    QAbstractItemView *list = combo->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
    // Clicks the centre of the disabled row in the open popup list.
    const QRect rect = list->visualRect(model->index(1, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    EXPECT_EQ(body.getSelection(), 2);
    combo->hidePopup();

    EXPECT_TRUE(body.internalValidate());
    EXPECT_TRUE(body.validate());
}

// With no entries the result is 0. A negative value comes back unchanged, and clearing the current
// index with -1 gives 0 again.
TEST_F(ChoiceWidgetTest, EmptyComboGivesZero) {
    ComboBoxSelectWidget body(QStringLiteral("Pick one"), nullptr);
    EXPECT_EQ(body.getSelection(), 0);
    body.insertItem(-4, true, QStringLiteral("negative"));
    EXPECT_EQ(body.getSelection(), -4);
    body.comboBox()->setCurrentIndex(-1);
    EXPECT_EQ(body.getSelection(), 0);
}

TEST_F(ChoiceWidgetTest, EntriesWithoutTheMarkAreDrawnDisabled) {
    ComboBoxSelectWidget body(QStringLiteral("Pick one"), nullptr);
    body.insertItem(2, true, QStringLiteral("marked enabled"));
    body.insertItem(3, false, QStringLiteral("marked disabled"));
    // An entry added straight through addItem never gets the mark, and the cases expect it greyed
    // like a disabled one: only a mark of true leaves the base look.
    body.comboBox()->addItem(QStringLiteral("added directly"), 9);
    OpenDelegate delegate(nullptr);
    const QAbstractItemModel *model = body.comboBox()->model();
    const struct {
        int row;
        bool greyed;
    } cases[] = {{0, false}, {1, true}, {2, true}};
    for (const auto &c : cases) {
        const QModelIndex index = model->index(c.row, 0);
        const QStyleOptionViewItem option = delegate.optionFor(index);
        const QStyleOptionViewItem base = delegate.baseOptionFor(index);
        // Only the background colour differs, darkGray for greyed rows. The brush style and the
        // text stay as the base delegate sets them.
        EXPECT_EQ(option.backgroundBrush.color(),
                  c.greyed ? QColor(Qt::darkGray) : base.backgroundBrush.color())
            << c.row;
        EXPECT_EQ(option.backgroundBrush.style(), base.backgroundBrush.style()) << c.row;
        EXPECT_EQ(option.text, base.text);
    }
}

TEST_F(ChoiceWidgetTest, DisplayLabelScalesAndWraps) {
    const struct {
        double dpi;
        int spacingPoints;
        int spacing;
        int heightPoints;
        int height;
    } cases[] = {{1.5, 10, 15, 20, 30}, {1.25, 20, 25, 25, 31}, {1.0, 20, 20, 30, 30}};
    for (const auto &c : cases) {
        DPIinfo::getInstance().overrideForTest(c.dpi, 1.0);
        DisplayLabel row(nullptr);
        row.setSpacing(c.spacingPoints);
        row.setMinHeight(c.heightPoints);
        EXPECT_EQ(row.layout()->spacing(), c.spacing) << c.dpi;
        EXPECT_EQ(row.description()->minimumHeight(), c.height) << c.dpi;
        EXPECT_EQ(row.value()->minimumHeight(), c.height) << c.dpi;
    }
    // Resets the factor, so the wrap check below and any later test run unscaled.
    DPIinfo::getInstance().overrideForTest(1.0, 1.0);

    DisplayLabel row(nullptr);
    row.setDescription(QStringLiteral("Backup destination"));
    row.setDescriptionStyle(QStringLiteral("QLabel { font-size: 13px; }"));
    EXPECT_EQ(row.description()->styleSheet(), QStringLiteral("QLabel { font-size: 13px; }"));
    row.setValue(QStringLiteral("short"));
    row.resize(300, 200);
    row.show();
    QCoreApplication::processEvents();
    const int descriptionWidth = row.description()->width();
    // The value's height at its current width with short text, as the one-line baseline.
    const int oneLine = row.value()->heightForWidth(row.value()->width());

    // Six words of 20 'w' characters plus a space each, 126 characters in all, which cannot fit on
    // one line in a 300-pixel row.
    row.setValue(QString(20, QChar('w')).append(' ').repeated(6));
    row.resize(300, 200);
    QCoreApplication::processEvents();
    // The long value wraps and grows taller instead of taking width from the description, and it
    // stays inside the row.
    EXPECT_EQ(row.description()->width(), descriptionWidth);
    EXPECT_TRUE(row.value()->wordWrap());
    EXPECT_GT(row.value()->heightForWidth(row.value()->width()), oneLine) << "wraps";
    EXPECT_LE(row.value()->geometry().right(), row.width());
}

} // namespace
} // namespace inputform
