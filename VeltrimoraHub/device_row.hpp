#pragma once

// One paired phone in the panel: its name, a detail line (the start of its id, when it was
// paired, whether it takes notifications) and a button that unpairs it.

#include <QLocale>
#include <QTimeZone>
#include <QWidget>

#include "kit/api/paired_device_store.hpp"

class QPushButton;

namespace veltrimora {

class ElidedLabel;

class DeviceRow : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* removeLabel = "外す";
    static constexpr const char* removeHelp =
        "この端末からの封筒を以後開けなくする（通知も送らない）";

    // The first 8 characters of the id, "…・", the pairing time as a short date and time in
    // `locale` and `zone`, and "・通知あり" when the phone has a push token.
    static QString detailText(const PairedDevice& device, const QLocale& locale,
                              const QTimeZone& zone);

    // The locale's short time format, hours and minutes without seconds.
    static QString shortTimeFormat(const QLocale& locale);

    explicit DeviceRow(const PairedDevice& device, QWidget* parent = nullptr);

    const PairedDevice& device() const { return device_; }
    QPushButton* removeButton() const { return remove_; }

  signals:
    void removeRequested(const QString& devId);

  private:
    PairedDevice device_;
    QPushButton* remove_;
};

}  // namespace veltrimora
