/*
 * Builds the row once, in the constructor: two elided labels stacked in a column that takes the
 * spare width, beside a button that keeps its own size. The detail line comes from detailText,
 * which gets its time pattern from shortTimeFormat; both are static and work from the locale and
 * zone passed in. A click changes nothing here: it emits the id from the row's own copy of the
 * device, and the receiver does the rest.
 */
#include "VeltrimoraHub/device_row.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "VeltrimoraHub/elided_label.hpp"
#include "VeltrimoraHub/text_style.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora {

QString DeviceRow::shortTimeFormat(const QLocale& locale) {
    // Some locales' short format (the C locale's among them) carries seconds: drop the seconds
    // and their fraction together with the separator before them, and a quoted unit after them
    // ("'秒'"), so that every locale shows hours and minutes.
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    QString kept;
    qsizetype at = 0;
    // Each pass takes one token: a quoted literal, a run of the same letter, or a single other
    // character. With "HH:mm:ss", kept is "HH:mm:" when "ss" comes up, and ends as "HH:mm".
    while (at < format.size()) {
        const QChar c = format.at(at);
        qsizetype end = at + 1;
        if (c == QLatin1Char('\'')) {
            while (end < format.size() && format.at(end) != QLatin1Char('\''))
                ++end;
            // Steps past the closing quote; without one, the literal runs to the end and qMin
            // keeps the index in range.
            end = qMin(end + 1, format.size());
        } else if (c.isLetter()) {
            while (end < format.size() && format.at(end) == c)
                ++end;
        }
        if (c == QLatin1Char('s') || c == QLatin1Char('z')) {
            // Stops at a letter, a quote or a space, so "h:mm:ss AP" becomes "h:mm AP" and a
            // quoted minute unit stays.
            while (!kept.isEmpty() && !kept.back().isLetter() && kept.back() != QLatin1Char('\'') &&
                   !kept.back().isSpace())
                kept.chop(1);
            if (end < format.size() && format.at(end) == QLatin1Char('\'')) {
                const qsizetype close = format.indexOf(QLatin1Char('\''), end + 1);
                end = close < 0 ? format.size() : close + 1;
            }
        } else {
            kept += format.mid(at, end - at);
        }
        at = end;
    }
    return kept.trimmed();
}

QString DeviceRow::detailText(const PairedDevice& device, const QLocale& locale,
                              const QTimeZone& zone) {
    // Repaired before the cut, so that the eight characters are counted in valid text.
    const QString idStart = QString::fromStdString(
        UnicodeText::prefixCharacters(UnicodeText::repairUTF8(device.devId), 8));
    // Floor rounds towards the earlier second even before the epoch: -0.5 gives -1, where the cast
    // alone would give 0.
    const QDateTime paired =
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(device.pairedAt)), zone);
    QString text = idStart + QStringLiteral("…・") +
                   locale.toString(paired.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                   locale.toString(paired.time(), shortTimeFormat(locale));
    if (device.token) text += QStringLiteral("・通知あり");
    return text;
}

DeviceRow::DeviceRow(const PairedDevice& device, QWidget* parent)
    : QWidget(parent),
      device_(device),
      remove_(new QPushButton(QString::fromUtf8(removeLabel), this)) {
    auto* name = new ElidedLabel(this);
    TextStyles::apply(name, TextStyles::font(TextStyle::body));
    name->setFullText(QString::fromStdString(UnicodeText::repairUTF8(device.name)));

    auto* detail = new ElidedLabel(this);
    TextStyles::applySecondary(detail, TextStyles::monospacedDigits(TextStyle::caption2));
    detail->setFullText(detailText(device, QLocale(), QTimeZone::systemTimeZone()));

    // A screen reader finds the phone's row by its name, and in it the row's button.
    setAccessibleName(name->fullText());
    remove_->setToolTip(QString::fromUtf8(removeHelp));
    remove_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Sends the whole id, not the shortened one on display.
    connect(remove_, &QPushButton::clicked, this,
            [this] { emit removeRequested(QString::fromStdString(device_.devId)); });

    auto* text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    text->addWidget(name);
    text->addWidget(detail);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(text, 1);
    layout->addWidget(remove_, 0, Qt::AlignVCenter);
}

}  // namespace veltrimora
