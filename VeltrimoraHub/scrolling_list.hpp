#pragma once

// A list of rows (the paired phones) that is as tall as its rows while the window has room for
// them, and scrolls inside the window when it has not: its preferred height is its whole
// content, and it gives way down to one row when the window must be shorter than the screen.
// The row that takes the focus is scrolled into view, so that Tab never leaves the focus hidden.

#include <QScrollArea>

class QVBoxLayout;

namespace veltrimora {

class ScrollingList : public QScrollArea {
    Q_OBJECT

  public:
    explicit ScrollingList(QWidget* parent = nullptr);

    // Where the rows go, top to bottom.
    QVBoxLayout& rows() const { return *rows_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Scrolls `area` so that whatever takes the focus inside its content is in view.
    static void keepFocusInView(QScrollArea& area);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The list takes the focus itself only when its last row has gone; a ring in the highlight
    // colour then shows where the focus is.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QVBoxLayout* rows_;
};

}  // namespace veltrimora
