/*
 * A status row keeps no copy of what it shows: colour and text go straight to its child widgets,
 * and the getters read them back from there. The constructor measures the caption font once and
 * hands that height to the dot, which centres its circle within it. So the row can align all its
 * parts to the top and the dot still sits level with the first line.
 */
#include "VeltrimoraHub/status_row.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "VeltrimoraHub/text_style.hpp"
#include "VeltrimoraHub/wrapped_label.hpp"

namespace veltrimora {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StatusDot::setColor(const QColor& color) {
    // An unchanged colour asks for no repaint.
    if (color == color_) return;
    color_ = color;
    update();
}

void StatusDot::setLineHeight(int height) {
    // Never lower than the circle: a height of 3 becomes 7, while 16 gives a widget of 7 x 16.
    lineHeight_ = qMax(diameter, height);
    setFixedSize(sizeHint());
}

QSize StatusDot::sizeHint() const {
    return {diameter, lineHeight_};
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    // Half the spare height goes above the circle, so a line of 16 starts it at 4.5; dividing by
    // 2.0 keeps that half pixel.
    const qreal top = (lineHeight_ - diameter) / 2.0;
    painter.drawEllipse(QRectF(0, top, diameter, diameter));
}

StatusRow::StatusRow(const QString& title, QWidget* parent)
    : QWidget(parent),
      dot_(new StatusDot(this)),
      title_(new QLabel(title, this)),
      text_(new WrappedLabel(this)) {
    const QFont caption = TextStyles::font(TextStyle::caption);
    TextStyles::apply(title_, TextStyles::weighted(TextStyle::caption, QFont::DemiBold));
    title_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The title stays at its own size, which leaves the remaining width to the text.
    title_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    TextStyles::applySecondary(text_, caption);
    dot_->setLineHeight(QFontMetrics(caption).height());

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Top alignment of equal fonts puts the first lines on one baseline.
    layout->addWidget(dot_, 0, Qt::AlignTop);
    layout->addWidget(title_, 0, Qt::AlignTop);
    layout->addWidget(text_, 1);
}

void StatusRow::setContent(const QColor& color, const QString& text) {
    dot_->setColor(color);
    text_->setFullText(text);
}

QString StatusRow::title() const {
    return title_->text();
}

QString StatusRow::text() const {
    return text_->fullText();
}

QColor StatusRow::color() const {
    return dot_->color();
}

}  // namespace veltrimora
