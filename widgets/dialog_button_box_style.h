#pragma once

#include <QProxyStyle>

// Lays out dialog buttons in the affirmative-first order on every platform.
class DialogButtonBoxStyle : public QProxyStyle {
    Q_OBJECT
public:
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};
