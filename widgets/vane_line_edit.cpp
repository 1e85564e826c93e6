/*
 * A row made of a caption label, a line edit and a unit label, with no margins or spacing by
 * default. It also holds an optional function that checks the text, and an "error" property that
 * style sheets can select on.
 */
#include "widgets/vane_line_edit.h"

#include "widgets/dpi_info.h"
#include "widgets/style_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>

namespace {

int scaled(int designPixels) {
    return static_cast<int>(designPixels * DPIinfo::getInstance().getDPI());
}

} // namespace

VaneLineEdit::VaneLineEdit(QWidget *parent)
    : QWidget(parent), m_layout(new QHBoxLayout), m_preLabel(new QLabel), m_postLabel(new QLabel),
      m_lineEdit(new QLineEdit) {
    m_preLabel->setStyleSheet(getStyleSheet("component.lineedit_label"));
    m_lineEdit->setStyleSheet(getStyleSheet("component.lineedit"));
    m_postLabel->setStyleSheet(getStyleSheet("component.lineedit_label"));
    // Because the layout is set first, each widget added below becomes a child of this row.
    setLayout(m_layout);
    m_layout->setAlignment(Qt::AlignLeft);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_preLabel);
    m_layout->addWidget(m_lineEdit);
    m_layout->addWidget(m_postLabel);
}

void VaneLineEdit::setMargins(int left, int top, int right, int bottom) {
    // 20 design pixels at a factor of 1.25 become 25.
    m_layout->setContentsMargins(scaled(left), scaled(top), scaled(right), scaled(bottom));
}

void VaneLineEdit::setSpacing(int spacing) {
    m_layout->setSpacing(scaled(spacing));
}

void VaneLineEdit::setValidator(Validator validator) {
    m_validator = validator;
}

bool VaneLineEdit::validate() const {
    // A null validator accepts any text, including an empty one.
    return m_validator == nullptr || m_validator(m_lineEdit->text());
}

void VaneLineEdit::setError(bool error) {
    m_lineEdit->setProperty("error", error);
    // Rules that select on the property only apply after a new polish.
    m_lineEdit->style()->polish(m_lineEdit);
    m_lineEdit->update();
}

QString VaneLineEdit::getEditText() const {
    return m_lineEdit->text();
}
