/*
 * Shows a caption above a combo box whose entries each carry an integer value and an enabled mark
 * read by DisableItemDelegate. getSelection returns the current entry's value.
 */
#include "ui-agent/input-dialog/combo_box_select_widget.h"

#include "ui-agent/input-dialog/disable_item_delegate.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_combo_box.h"

#include <QLabel>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

} // namespace

ComboBoxSelectWidget::ComboBoxSelectWidget(QString caption, QWidget *parent)
    : UserInputWidget(parent) {
    m_caption = new QLabel(caption);
    m_caption->setWordWrap(true);
    m_combo = new VaneComboBox;
    m_combo->setFixedHeight(scaled(30));
    m_combo->setItemDelegate(new DisableItemDelegate(m_combo));

    auto *column = new QVBoxLayout(this);
    column->addWidget(m_caption);
    column->addSpacing(scaled(8));
    column->addWidget(m_combo);
}

// Entries are appended at the end, with the value stored as item data. The marks are set only when
// the model is a QStandardItemModel, the combo box's default.
void ComboBoxSelectWidget::insertItem(int value, bool enabled, QString text) {
    const int row = m_combo->count();
    m_combo->insertItem(row, QIcon(), text, value);
    auto *model = qobject_cast<QStandardItemModel *>(m_combo->model());
    if (model == nullptr) {
        return;
    }
    QStandardItem *item = model->item(row, 0);
    if (item == nullptr) {
        return;
    }
    if (!enabled) {
        // A disabled item cannot become the current entry, by mouse or key.
        item->setEnabled(false);
        item->setData(QColor(Qt::lightGray), Qt::ForegroundRole);
    }
    // The mark is stored for enabled entries too, because the delegate draws an entry without a
    // true mark as disabled.
    item->setData(enabled, DisableItemDelegate::kEnabledRole);
}

int ComboBoxSelectWidget::getSelection() {
    if (m_combo->currentIndex() < 0) {
        return 0;
    }
    // An entry whose data is not an integer yields 0, just as an empty box does.
    return m_combo->currentData().toInt();
}

// Any choice passes validation, so the failure hook has nothing to do.
bool ComboBoxSelectWidget::internalValidate() {
    return true;
}

void ComboBoxSelectWidget::performValidateFail() {}
