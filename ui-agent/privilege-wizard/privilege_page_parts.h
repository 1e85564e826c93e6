#pragma once

#include <QString>

class QBoxLayout;
class QLabel;
class QWidget;

// Pieces the permission pages share: their labels, pictures and numbered steps.
namespace privilegepage {

int scaled(double points);
QLabel *titleLabel(int row, QWidget *parent);
QLabel *descLabel(const QString &text, QWidget *parent);
// A picture scaled to a box in points, its name kept in the property "image".
QLabel *imageLabel(const char *name, int width, int height, QWidget *parent);
// A numbered step: the number's picture, then the text.
QBoxLayout *stepRow(const char *number, QWidget *text, QWidget *parent);
// A step text whose "%1...%2" words link to the settings pane at `pane`.
QString paneLink(int row, const QString &pane);
// Fills the lock step's text with the lock symbol.
QString lockStep();
// "Note: ..." in the colours of the notes.
QString noteText(int row);

} // namespace privilegepage
