#pragma once

#include <QObject>

// A style sheet's text colour becomes the placeholder's colour too, and Qt 5
// style sheets have no placeholder colour of their own: an empty field would
// look filled. This keeps every line edit's placeholder in the platform's
// placeholder shade, whatever its style sheet says.
class PlaceholderShade : public QObject {
    Q_OBJECT
public:
    // Once for the application; later calls do nothing.
    static void install();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit PlaceholderShade(QObject *parent) : QObject(parent) {}
    bool m_applying = false;
};
