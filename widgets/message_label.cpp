/*
 * Refits the label's height to its wrapped text after every resize.
 */
#include "widgets/message_label.h"

void MessageLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    const int needed = heightForWidth(width());
    if (needed > 0) {
        setFixedHeight(needed);
    }
}
