#pragma once

// A one-line label that shortens its text in the middle when the width runs out, keeping the
// beginning and the end (a host and a key id stay recognisable), with the whole text as its tip
// where it is cut, and always as its name for a screen reader.

#include <QLabel>

namespace veltrimora {

class HoverTip;

class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    // What the mouse finds over the label: the whole text where it is cut, else nothing.
    QString hoverTip() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void elide();

    QString fullText_;
    HoverTip* tip_;
};

}  // namespace veltrimora
