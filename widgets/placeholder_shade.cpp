/*
 * An application-wide event filter. When a line edit is polished, shown, or has its palette or
 * style changed, it copies the application palette's placeholder colour into that edit's own
 * palette for the active, inactive and disabled groups.
 */
#include "widgets/placeholder_shade.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPalette>

void PlaceholderShade::install() {
    // The filter is parented to qApp, so finding a child of this type means it is already
    // installed.
    if (qApp == nullptr || qApp->findChild<PlaceholderShade *>() != nullptr) {
        return;
    }
    qApp->installEventFilter(new PlaceholderShade(qApp));
}

bool PlaceholderShade::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    // m_applying drops the PaletteChange event that setPalette below sends back through this same
    // filter.
    if (m_applying || (type != QEvent::PaletteChange && type != QEvent::Polish &&
                       type != QEvent::StyleChange && type != QEvent::Show)) {
        return false;
    }
    auto *edit = qobject_cast<QLineEdit *>(watched);
    if (edit == nullptr) {
        return false;
    }
    const QPalette platform = QApplication::palette();
    QPalette palette = edit->palette();
    bool changed = false;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor shade = platform.color(group, QPalette::PlaceholderText);
        if (palette.color(group, QPalette::PlaceholderText) != shade) {
            palette.setColor(group, QPalette::PlaceholderText, shade);
            changed = true;
        }
    }
    // The palette is set only when a colour differs, so repeated events cause no further palette
    // changes.
    if (changed) {
        m_applying = true;
        edit->setPalette(palette);
        m_applying = false;
    }
    // Returning false lets every event go on to its target.
    return false;
}
