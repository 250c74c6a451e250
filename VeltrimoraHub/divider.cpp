#include "VeltrimoraHub/divider.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QWidget>

#include <vector>

#include "VeltrimoraHub/text_style.hpp"

namespace veltrimora::Divider {
namespace {

// The height a horizontal line of a frame takes, with the line in its middle.
constexpr int lineSpace = 3;

// The line's place in the layout. It counts as an item, as the frame that a line used to be did, so
// that the layout's spacing stands on both sides of it.
class LineSpace final : public QSpacerItem {
  public:
    LineSpace() : QSpacerItem(0, lineSpace, QSizePolicy::Expanding, QSizePolicy::Fixed) {}
    bool isEmpty() const override { return false; }
};

// Draws the host's lines where its layouts put their spaces, before the host draws itself.
class LinePainter final : public QObject {
  public:
    explicit LinePainter(QWidget& host) : QObject(&host), host_(host) {
        host.installEventFilter(this);
    }

    // Owned by the layout, which lives as long as the host.
    void addLine(QSpacerItem* space) { lines_.push_back(space); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &host_ && event->type() == QEvent::Paint) paintLines();
        return false;
    }

  private:
    void paintLines() {
        // A faint line in the theme's own text colour, light or dark.
        QColor colour = TextStyles::secondary(host_.palette());
        colour.setAlphaF(0.35f);
        QPainter painter(&host_);
        painter.setPen(QPen(colour, 1));
        for (const QSpacerItem* line : lines_) {
            const QRect area = line->geometry();
            if (area.isEmpty()) continue;
            const int y = area.top() + lineSpace / 2;
            painter.drawLine(area.left(), y, area.right(), y);
        }
    }

    QWidget& host_;
    std::vector<QSpacerItem*> lines_;
};

}  // namespace

void add(QBoxLayout& layout, QWidget& host) {
    LinePainter* painter = nullptr;
    for (QObject* child : host.children()) {
        painter = dynamic_cast<LinePainter*>(child);
        if (painter != nullptr) break;
    }
    if (painter == nullptr) painter = new LinePainter(host);
    auto* line = new LineSpace;
    layout.addItem(line);
    painter->addLine(line);
}

}  // namespace veltrimora::Divider
