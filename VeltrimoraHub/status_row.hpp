#pragma once

// One status line: a small coloured dot, a short title in bold and a sentence that wraps onto
// further lines rather than being cut.

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace veltrimora {

class WrappedLabel;

// The dot: a filled circle of 7 x 7 pixels, centred on the first line of the text beside it.
class StatusDot : public QWidget {
    Q_OBJECT

  public:
    static constexpr int diameter = 7;

    explicit StatusDot(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }
    // The height of the line the dot sits on.
    void setLineHeight(int height);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor color_;
    int lineHeight_ = diameter;
};

class StatusRow : public QWidget {
    Q_OBJECT

  public:
    explicit StatusRow(const QString& title, QWidget* parent = nullptr);

    void setContent(const QColor& color, const QString& text);

    QString title() const;
    QString text() const;
    QColor color() const;

  private:
    StatusDot* dot_;
    QLabel* title_;
    WrappedLabel* text_;
};

}  // namespace veltrimora
