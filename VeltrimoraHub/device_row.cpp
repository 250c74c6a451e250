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

QString DeviceRow::detailText(const PairedDevice& device, const QLocale& locale,
                              const QTimeZone& zone) {
    const QString idStart = QString::fromStdString(
        UnicodeText::prefixCharacters(UnicodeText::repairUTF8(device.devId), 8));
    const QDateTime paired =
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(device.pairedAt)), zone);
    QString text = idStart + QStringLiteral("…・") +
                   locale.toString(paired.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                   locale.toString(paired.time(), QLocale::ShortFormat);
    if (device.token) text += QStringLiteral("・通知あり");
    return text;
}

DeviceRow::DeviceRow(const PairedDevice& device, QWidget* parent)
    : QWidget(parent), device_(device) {
    auto* name = new ElidedLabel(this);
    TextStyles::apply(name, TextStyles::font(TextStyle::body));
    name->setFullText(QString::fromStdString(UnicodeText::repairUTF8(device.name)));

    auto* detail = new ElidedLabel(this);
    TextStyles::applySecondary(detail, TextStyles::monospacedDigits(TextStyle::caption2));
    detail->setFullText(detailText(device, QLocale(), QTimeZone::systemTimeZone()));

    auto* remove = new QPushButton(QString::fromUtf8(removeLabel), this);
    remove->setToolTip(QString::fromUtf8(removeHelp));
    remove->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(remove, &QPushButton::clicked, this,
            [this] { emit removeRequested(QString::fromStdString(device_.devId)); });

    auto* text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    text->addWidget(name);
    text->addWidget(detail);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(text, 1);
    layout->addWidget(remove, 0, Qt::AlignVCenter);
}

}  // namespace veltrimora
