/*
 * Puts a wrapped label inside a frame that paints its own background; the text is kept by the
 * label alone, and setText() and text() pass it through.
 */
#include "VeltrimoraHub/log_tail_box.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "VeltrimoraHub/text_style.hpp"
#include "VeltrimoraHub/wrapped_label.hpp"

namespace veltrimora {
namespace {

constexpr int padding = 6;
constexpr qreal cornerRadius = 6;

}  // namespace

LogTailBox::LogTailBox(QWidget* parent) : QFrame(parent), label_(new WrappedLabel(this)) {
    setAccessibleName(QString::fromUtf8(accessibleLabel));
    TextStyles::applySecondary(label_, TextStyles::monospaced(TextStyle::caption2));
    label_->setMaxLines(maxLines);
    // Selection works by mouse only, and the text cursor on the next line hints at it.
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setCursor(Qt::IBeamCursor);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->addWidget(label_);
}

void LogTailBox::setText(const QString& text) {
    label_->setFullText(text);
}

QString LogTailBox::text() const {
    return label_->fullText();
}

void LogTailBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = TextStyles::secondary(palette());
    // A tenth of the secondary text colour, read from the palette at each paint, so the tint
    // follows a changed theme.
    fill.setAlphaF(0.10f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(path, fill);
}

}  // namespace veltrimora
