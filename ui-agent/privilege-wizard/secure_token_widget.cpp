/*
 * Builds the secure-token page as one column of a title, a description, a button and a note. A
 * click on the button becomes sigCreateSecureToken, carrying the flag last given to
 * setLoginUserFileFault.
 */
#include "ui-agent/privilege-wizard/secure_token_widget.h"

#include "ui-agent/common/str_table.h"
#include "ui-agent/privilege-wizard/privilege_page_parts.h"
#include "widgets/vane_button.h"

#include <QLabel>
#include <QVBoxLayout>

using namespace privilegepage;

SecureTokenWidget::SecureTokenWidget(QWidget *parent) : QWidget(parent) {
    initUI();
    initLayout();
    // This connection must follow initUI, which creates m_button.
    connect(m_button, &QPushButton::clicked, this, &SecureTokenWidget::slotSetSecureToken);
}

void SecureTokenWidget::initUI() {
    m_title = titleLabel(268, this);
    m_title->setFixedHeight(scaled(24));
    m_description = descLabel(StrTable::LoadStr(266), this);
    m_description->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_button = new VaneButton(StrTable::LoadStr(265), VaneButtonApply);
    m_button->setObjectName(QStringLiteral("configure"));
    // The button is made without a parent, so it is parented here to this page.
    m_button->setParent(this);
    m_note = new QLabel(noteText(267), this);
    m_note->setWordWrap(true);
    // Links in the note open in the system browser rather than inside the label.
    m_note->setOpenExternalLinks(true);
    m_note->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SecureTokenWidget::initLayout() {
    m_layout = new QVBoxLayout(this);
    m_layout->setAlignment(Qt::AlignTop);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(scaled(20));
    m_layout->addWidget(m_title);
    m_layout->addWidget(m_description);
    m_layout->addWidget(m_button, 0, Qt::AlignLeft);
    m_layout->addWidget(m_note);
}

// The flag is only stored here; it is sent when the button is clicked and is false until it is
// first set.
void SecureTokenWidget::setLoginUserFileFault(bool hasPermission) {
    m_hasPermission = hasPermission;
}

void SecureTokenWidget::slotSetSecureToken() {
    emit sigCreateSecureToken(m_hasPermission);
}
