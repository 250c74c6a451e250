#pragma once

// A one-line label that shortens its text in the middle when the width runs out, keeping the
// beginning and the end (a host and a key id stay recognisable), with the whole text as its
// tool tip.

#include <QLabel>

namespace veltrimora {

class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void elide();

    QString fullText_;
};

}  // namespace veltrimora
