#pragma once

// A small on/off switch with its label, for settings that take effect at once (a check box
// reads as a choice to confirm later).

#include <QAbstractButton>

namespace veltrimora {

class SwitchToggle : public QAbstractButton {
    Q_OBJECT

  public:
    explicit SwitchToggle(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QSize trackSize() const;
};

}  // namespace veltrimora
