#pragma once

// The hub program's last output after it was given up: small fixed-width text, at most eight
// lines, selectable, on a softly tinted rounded box.

#include <QFrame>

namespace veltrimora {

class WrappedLabel;

class LogTailBox : public QFrame {
    Q_OBJECT

  public:
    static constexpr const char* accessibleLabel = "ハブの出力の末尾";
    static constexpr int maxLines = 8;

    explicit LogTailBox(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    WrappedLabel* label_;
};

}  // namespace veltrimora
