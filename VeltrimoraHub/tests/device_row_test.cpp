/*
 * Checks the detail line shown for a paired phone and the time format it relies on. Two
 * parameterised suites build a device with phone(), pass it to DeviceRow::detailText with a locale
 * and a zone, and compare the whole resulting string. The first suite varies the push token and
 * the zone under the Japanese locale; the second keeps UTC and no token and varies the locale. The
 * last test calls shortTimeFormat directly for the locales Qt knows, which covers those without a
 * written-out expected text.
 */
#include "VeltrimoraHub/device_row.hpp"

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

PairedDevice phone(std::optional<std::string> token) {
    PairedDevice device;
    // The first eight characters, 01234567, are what the expected texts show before the ellipsis.
    device.devId = "0123456789abcdef0123456789abcdef";
    device.name = "Aya の iPhone";
    device.pairedAt = 1714555260.75;  // 2024-05-01 09:21:00.75 UTC
    device.token = std::move(token);
    return device;
}

struct DetailCase {
    const char* name;
    // With nullopt the expected text ends at the time, with no separator left over.
    std::optional<std::string> token;
    // An IANA zone id, so the machine running the test needs time zone data for it.
    const char* zone;
    QString detail;
};

class DeviceDetail : public ::testing::TestWithParam<DetailCase> {};

TEST_P(DeviceDetail, ShowsTheIdStartThePairingTimeAndNotifications) {
    const DetailCase& c = GetParam();
    EXPECT_EQ(DeviceRow::detailText(phone(c.token), QLocale(QLocale::Japanese, QLocale::Japan),
                                    QTimeZone(c.zone))
                  .toStdString(),
              c.detail.toStdString());
}

// All three cases share one instant: 09:21 in UTC is 18:21 in Tokyo, nine hours ahead. The names
// become part of the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceDetail,
    ::testing::Values(DetailCase{"withToken", "apns-token", "UTC",
                                 QStringLiteral("01234567…・2024/05/01 9:21・通知あり")},
                      DetailCase{"withoutToken", std::nullopt, "UTC",
                                 QStringLiteral("01234567…・2024/05/01 9:21")},
                      DetailCase{"inTokyo", std::nullopt, "Asia/Tokyo",
                                 QStringLiteral("01234567…・2024/05/01 18:21")}),
    [](const ::testing::TestParamInfo<DetailCase>& info) { return info.param.name; });

// The pairing time reads as hours and minutes in every locale, the C locale (C.UTF-8) included,
// whose own short time format carries seconds.
struct LocaleCase {
    const char* name;
    QLocale locale;
    QString detail;
};

class DeviceDetailInLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(DeviceDetailInLocale, ShowsAnAbbreviatedDateAndHoursAndMinutes) {
    const LocaleCase& c = GetParam();
    PairedDevice device = phone(std::nullopt);
    // The 36 seconds matter: a format that kept them would end in 09:21:36, and one that rounded
    // would give 09:22.
    device.pairedAt = 1714555296.0;  // 2024-05-01 09:21:36 UTC
    EXPECT_EQ(DeviceRow::detailText(device, c.locale, QTimeZone("UTC")).toStdString(),
              c.detail.toStdString());
}

// These texts depend on the locale data built into Qt, so an update of that data can change them
// without any change in DeviceRow.
INSTANTIATE_TEST_SUITE_P(
    Locales, DeviceDetailInLocale,
    ::testing::Values(LocaleCase{"C", QLocale::c(), QStringLiteral("01234567…・1 May 2024 09:21")},
                      LocaleCase{"Japanese", QLocale(QLocale::Japanese, QLocale::Japan),
                                 QStringLiteral("01234567…・2024/05/01 9:21")},
                      LocaleCase{"AmericanEnglish",
                                 QLocale(QLocale::English, QLocale::UnitedStates),
                                 QStringLiteral("01234567…・5/1/24 9:21 AM")},
                      LocaleCase{"German", QLocale(QLocale::German, QLocale::Germany),
                                 QStringLiteral("01234567…・01.05.24 09:21")},
                      LocaleCase{"Finnish", QLocale(QLocale::Finnish, QLocale::Finland),
                                 QStringLiteral("01234567…・1.5.2024 9.21")},
                      LocaleCase{"Korean", QLocale(QLocale::Korean, QLocale::SouthKorea),
                                 QStringLiteral("01234567…・24. 5. 1. 오전 9:21")}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

TEST(DeviceTimeFormat, EveryLocaleShowsHoursAndMinutesWithoutSeconds) {
    const QTime withSeconds(9, 21, 36);
    for (const QLocale& locale :
         QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyCountry)) {
        const QString format = DeviceRow::shortTimeFormat(locale);
        const QString shown = locale.toString(withSeconds, format);
        // 9:21:36 and 9:21:00 must read the same, which fails as soon as the format prints
        // seconds.
        EXPECT_EQ(shown, locale.toString(QTime(9, 21), format))
            << locale.name().toStdString() << ": " << format.toStdString();
        // The next two checks guard the other side: a format that lost its minutes or hours would
        // pass the one above, but would show 9:22 or 10:21 just like 9:21.
        EXPECT_NE(shown, locale.toString(QTime(9, 22), format)) << locale.name().toStdString();
        EXPECT_NE(shown, locale.toString(QTime(10, 21), format)) << locale.name().toStdString();
    }
}

}  // namespace
}  // namespace veltrimora
