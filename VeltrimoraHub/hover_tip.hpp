#pragma once

// A tip that the mouse finds over a widget, kept out of the widget's tool-tip property: a screen
// reader reads that property as the widget's description, and for a control named by the same
// text (an icon button, a shortened name) it would hear the name twice.

#include <QObject>
#include <QString>

class QWidget;

namespace veltrimora {

class HoverTip final : public QObject {
  public:
    // Shows `text` over `widget` (which owns the tip) while the mouse rests on it; an empty text
    // shows nothing.
    HoverTip(QWidget& widget, const QString& text = QString());

    void setText(const QString& text) { text_ = text; }
    const QString& text() const { return text_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget& widget_;
    QString text_;
};

}  // namespace veltrimora
