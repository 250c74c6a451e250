#pragma once

// A label whose text wraps inside the width it is given, at word boundaries where it can and
// anywhere where it must (a long path or URL never pushes the panel wider), optionally cut to a
// number of lines with an ellipsis. Its height follows its width, so layouts grow it as needed.

#include <QLabel>
#include <QStringList>

#include <optional>

namespace veltrimora {

class WrappedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit WrappedLabel(QWidget* parent = nullptr);
    explicit WrappedLabel(const QString& text, QWidget* parent = nullptr);

    // The whole text; what is drawn is it wrapped to the current width.
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    // Shows the text, or hides the label while there is none.
    void setShownText(const std::optional<QString>& text);
    // At most this many lines, the last one ending in "…" when text is left over; 0: no limit.
    void setMaxLines(int maxLines);

    // The text broken into lines that fit `width` pixels in `font`, at most maxLines of them.
    static QStringList wrap(const QString& text, const QFont& font, int width, int maxLines);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void rewrap();
    int lineCount(int width) const;

    QString fullText_;
    int maxLines_ = 0;
};

}  // namespace veltrimora
