#pragma once

// A small borderless button that shows only an icon (the hub id's copy button, a title strip's
// close button). The style draws no focus mark on such a button, so a keyboard user could not see
// that it has the focus: it draws a ring in the theme's highlight colour while it has.

#include <QToolButton>

namespace veltrimora {

class IconButton : public QToolButton {
    Q_OBJECT

  public:
    explicit IconButton(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace veltrimora
