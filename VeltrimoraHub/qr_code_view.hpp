#pragma once

// The pairing QR code at a fixed size, scaled with sharp module edges: a smoothed code blurs
// into grey and phones read it badly off a screen.

#include <QImage>
#include <QWidget>

namespace veltrimora {

class QRCodeView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int side = 220;
    static constexpr const char* accessibleLabel = "つなぐ QR";

    explicit QRCodeView(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    QSize sizeHint() const override { return {side, side}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image_;
};

}  // namespace veltrimora
