#pragma once

#include <QProxyStyle>

class QDialogButtonBox;

// Lays out dialog buttons in the affirmative-first order on every platform,
// captions only: a desktop theme's icons (a banknote for OK, a bin for
// Discard) are no part of the product's buttons.
class DialogButtonBoxStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Gives `box` this style (owned by the box) and takes the icons off the
    // buttons it already holds.
    static void install(QDialogButtonBox *box);

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};
