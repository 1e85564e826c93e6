/*
 * Builds the pieces the privilege pages share: styled title and description labels, pictures sized
 * for the screen and numbered step rows. It also builds the HTML for pane links, the lock step and
 * notes. Sizes start as points and are multiplied by the DPI factor; pictures are also multiplied
 * by the device pixel ratio.
 */
#include "ui-agent/privilege-wizard/privilege_page_parts.h"

#include "ui-agent/common/str_table.h"
#include "widgets/dpi_info.h"
#include "widgets/image_manager.h"
#include "widgets/style_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVariant>

#include <cmath>

namespace privilegepage {

int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

QLabel *titleLabel(int row, QWidget *parent) {
    auto *label = new QLabel(StrTable::LoadStr(row), parent);
    label->setObjectName(QStringLiteral("title"));
    label->setStyleSheet(getStyleSheet("permission_title_label"));
    return label;
}

QLabel *descLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(getStyleSheet("permission_desc_label"));
    label->setWordWrap(true);
    // Lets the anchors made by paneLink open their target outside the application.
    label->setOpenExternalLinks(true);
    return label;
}

QLabel *imageLabel(const char *name, int width, int height, QWidget *parent) {
    const DPIinfo &dpi = DPIinfo::getInstance();
    const double ratio = dpi.getDPR();
    // In physical pixels: 340 at a DPI factor of 1.25 and a pixel ratio of 2 gives 425, then 850.
    // Setting the ratio below shows the picture at 425 points.
    const QSize box(static_cast<int>(std::lround(std::lround(width * dpi.getDPI()) * ratio)),
                    static_cast<int>(std::lround(std::lround(height * dpi.getDPI()) * ratio)));
    QPixmap picture = getGlobalImage(name, ImageManager::Normal);
    // A null pixmap is set as it is, and the label stays empty.
    if (!picture.isNull()) {
        picture = picture.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        picture.setDevicePixelRatio(ratio);
    }
    auto *label = new QLabel(parent);
    label->setPixmap(picture);
    label->setProperty("image", QString::fromLatin1(name));
    return label;
}

QBoxLayout *stepRow(const char *number, QWidget *text, QWidget *parent) {
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    QLabel *picture = imageLabel(number, 28, 28, parent);
    picture->setObjectName(QStringLiteral("step"));
    // The number column is sized in pixels: the texts line up at any scale.
    picture->setFixedWidth(40);
    row->addWidget(picture, 0, Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(text, 1);
    return row;
}

QString paneLink(int row, const QString &pane) {
    // The catalogue row carries %1 and %2 where the link opens and closes, so the row decides
    // which words are linked.
    return StrTable::LoadStr(row).arg(
        QStringLiteral("<a class=\"link-font\" target=\"_blank\" href=\"%1\">").arg(pane),
        QStringLiteral("</a>"));
}

QString lockStep() {
    // The product's own padlock: an emoji would need a font the Mac may lack.
    const int side = static_cast<int>(14 * DPIinfo::getInstance().getDPI());
    const QString lock =
        QStringLiteral(
            "<img src=\"%1\" width=\"%2\" height=\"%2\" style=\"vertical-align: middle;\">")
            .arg(ImageManager::getInstance()
                     .getImageFullPath(QStringLiteral("icn_lock"))
                     .toHtmlEscaped())
            .arg(side);
    return StrTable::LoadStr(248).arg(lock);
}

QString noteText(int row) {
    // Two spans: rows 215 and 28 joined in the green style, then the given row in the body colour.
    return QStringLiteral("<font style=\"%1\">%2</font> <font style=\"%3\">%4</font>")
        .arg(QStringLiteral("font-size: 12px; color: #00966D;"),
             StrTable::LoadStr(215) + StrTable::LoadStr(28),
             QStringLiteral("font-size: 12px; color: #505A64;"), StrTable::LoadStr(row));
}

} // namespace privilegepage
