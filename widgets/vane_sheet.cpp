/*
 * A shadowed sheet panel and the helpers that run it modally inside its window. VaneSheet keeps a
 * DPI-scaled shadow band as its contents margins, paints eight image pieces into that band and a
 * white panel inside it. SheetEventLoop is used in order: growWindowToFit while the sheet shows,
 * exec() until it ends, then exit(), which also restores the window's height.
 */
#include "widgets/vane_sheet.h"

#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/vane_screen_fit.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QWindow>

// The band is getDPI() times 22, truncated: 33 pixels at 1.5. As contents margins it keeps child
// widgets off the painted shadow.
VaneSheet::VaneSheet(QWidget *parent)
    : QFrame(parent), m_shadowMargin(static_cast<int>(DPIinfo::getInstance().getDPI() * 22)) {
    setContentsMargins(m_shadowMargin, m_shadowMargin, m_shadowMargin, m_shadowMargin);
}

void VaneSheet::setWidget(QWidget *widget) {
    // A widget holds one layout, so the old one goes first; its widgets stay children of the
    // sheet.
    delete layout();
    auto *row = new QHBoxLayout(this);
    row->addWidget(widget, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    updateGeometry();
    adjustSize();
}

void VaneSheet::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    drawShadow(painter);
    const int m = m_shadowMargin;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // A 300 by 200 sheet with a 33 pixel band gets a white 234 by 134 rectangle at (33, 33).
    painter.drawRect(QRect(m, m, width() - 2 * m, height() - 2 * m));
}

void VaneSheet::showEvent(QShowEvent *event) {
    setContentsMargins(m_shadowMargin, m_shadowMargin, m_shadowMargin, m_shadowMargin);
    QFrame::showEvent(event);
}

void VaneSheet::drawShadow(QPainter &painter) {
    const int m = m_shadowMargin;
    const int w = width();
    const int h = height();
    const QPixmap left = getGlobalImage("bg_tutorial_l");
    const QPixmap right = getGlobalImage("bg_tutorial_r");
    const QPixmap top = getGlobalImage("bg_tutorial_t");
    const QPixmap bottom = getGlobalImage("bg_tutorial_b");
    const QPixmap leftTop = getGlobalImage("bg_tutorial_lt");
    const QPixmap rightTop = getGlobalImage("bg_tutorial_rt");
    const QPixmap leftBottom = getGlobalImage("bg_tutorial_lb");
    const QPixmap rightBottom = getGlobalImage("bg_tutorial_rb");

    painter.drawPixmap(QRect(0, 0, m, m), leftTop);
    painter.drawPixmap(QRect(w - m, 0, m, m), rightTop);
    painter.drawPixmap(QRect(0, h - m, m, m), leftBottom);
    painter.drawPixmap(QRect(w - m, h - m, m, m), rightBottom);

    // Edges are stretched once to their target size, then drawn unscaled.
    auto stretched = [](const QPixmap &piece, int width, int height) {
        // A missing image, or a sheet no wider or taller than twice the band, leaves that edge
        // empty.
        if (piece.isNull() || width <= 0 || height <= 0) {
            return QPixmap();
        }
        return piece.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    };
    painter.drawPixmap(QRect(0, m, m, h - 2 * m), stretched(left, m, h - 2 * m));
    painter.drawPixmap(QRect(w - m, m, m, h - 2 * m), stretched(right, m, h - 2 * m));
    painter.drawPixmap(QRect(m, 0, w - 2 * m, m), stretched(top, w - 2 * m, m));
    painter.drawPixmap(QRect(m, h - m, w - 2 * m, m), stretched(bottom, w - 2 * m, m));
}

void SHAPISetCloseButtonOfWindowEnable(QWidget *widget, bool enable, void **) {
    if (widget == nullptr) {
        return;
    }
    QWindow *handle = widget->window()->windowHandle();
    if (handle == nullptr) {
        return;
    }
    // Only the macOS title bar has a close button that can be switched off on
    // its own; elsewhere the sheet's refusal of close requests keeps the window.
    (void)enable;
}

void SheetEventLoop::blockCloseButton(QWidget *sheet, bool block) {
    if (block) {
        SHAPISetCloseButtonOfWindowEnable(sheet, false, &m_windowHandle);
    }
}

int SheetEventLoop::exec(QObject *owner) {
    // The new loop is a child of owner; exec() returns the value later handed to exit().
    delete m_loop;
    m_loop = new QEventLoop(owner);
    return m_loop->exec();
}

// exit() only asks the loop to return; the height is restored right away, before exec() gets back
// to its caller.
void SheetEventLoop::exit(QWidget *sheet, bool blocked, int ret) {
    if (blocked) {
        SHAPISetCloseButtonOfWindowEnable(sheet, true, &m_windowHandle);
    }
    if (m_loop != nullptr) {
        m_loop->exit(ret);
    }
    restoreWindowHeight();
}

int sheetHeightNeeded(const QWidget *sheet) {
    // heightForWidth at the present width comes first; -1 falls back to the size hint's height. A
    // hint of 400 in a layout with 20 pixel top and bottom margins needs 440.
    int needed = sheet->hasHeightForWidth() ? sheet->heightForWidth(sheet->width()) : -1;
    if (needed < 0) {
        needed = sheet->sizeHint().height();
    }
    if (const QWidget *holder = sheet->parentWidget()) {
        if (const QLayout *layout = holder->layout()) {
            const QMargins margins = layout->contentsMargins();
            needed += margins.top() + margins.bottom();
        }
    }
    return needed;
}

void SheetEventLoop::growWindowToFit(QWidget *sheet) {
    // A parentless sheet is its own window; while a window is still grown, a second call would
    // overwrite the saved former size.
    if (sheet->parentWidget() == nullptr || m_grownWindow) {
        return;
    }
    QWidget *window = sheet->window();
    const int needed = sheetHeightNeeded(sheet);
    if (window->height() >= needed) {
        return;
    }
    // A window kept on a small screen grows through its fit, which keeps it
    // on the screen and remembers its design.
    VaneScreenFit *fit = VaneScreenFit::of(window);
    if (fit != nullptr && fit->designedSize().isValid()) {
        const QSize designed = fit->designedSize();
        // A design already that tall means the fit shrank the window to the screen, and a taller
        // design would not help.
        if (designed.height() >= needed) {
            return; // only the screen keeps it lower
        }
        m_grownWindow = window;
        m_formerDesign = designed;
        fit->setDesignedSize(QSize(designed.width(), needed));
    } else {
        m_grownWindow = window;
        m_formerDesign = QSize();
        // setFixedHeight overwrites the minimum and maximum, so all three are kept for
        // restoreWindowHeight.
        m_formerHeight = window->height();
        m_formerMinimumHeight = window->minimumHeight();
        m_formerMaximumHeight = window->maximumHeight();
        window->setFixedHeight(needed);
    }
    sheet->updateGeometry();
    sheet->adjustSize();
}

void SheetEventLoop::restoreWindowHeight() {
    // The member is cleared first so a second call does nothing; the QPointer is null when the
    // window was deleted meanwhile.
    QPointer<QWidget> window = m_grownWindow;
    m_grownWindow = nullptr;
    if (!window) {
        return;
    }
    if (m_formerDesign.isValid()) {
        if (VaneScreenFit *fit = VaneScreenFit::of(window)) {
            fit->setDesignedSize(m_formerDesign);
        }
        return;
    }
    // The limits go back before the resize, so the resize is not clamped to the grown fixed
    // height.
    window->setMinimumHeight(m_formerMinimumHeight);
    window->setMaximumHeight(m_formerMaximumHeight);
    window->resize(window->width(), m_formerHeight);
}

void clickSheetButtonForKey(QDialogButtonBox *box, int key) {
    QPushButton *target = nullptr;
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        target = box->button(QDialogButtonBox::Ok);
        break;
    case Qt::Key_Escape:
        target = box->button(QDialogButtonBox::Discard);
        break;
    default:
        break;
    }
    if (target != nullptr) {
        target->click();
    }
}
