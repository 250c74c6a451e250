#include "VeltrimoraHub/device_row.hpp"

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

PairedDevice phone(std::optional<std::string> token) {
    PairedDevice device;
    device.devId = "0123456789abcdef0123456789abcdef";
    device.name = "Aya の iPhone";
    device.pairedAt = 1714555260.75;  // 2024-05-01 09:21:00.75 UTC
    device.token = std::move(token);
    return device;
}

struct DetailCase {
    const char* name;
    std::optional<std::string> token;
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

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceDetail,
    ::testing::Values(DetailCase{"withToken", "apns-token", "UTC",
                                 QStringLiteral("01234567…・2024/05/01 9:21・通知あり")},
                      DetailCase{"withoutToken", std::nullopt, "UTC",
                                 QStringLiteral("01234567…・2024/05/01 9:21")},
                      DetailCase{"inTokyo", std::nullopt, "Asia/Tokyo",
                                 QStringLiteral("01234567…・2024/05/01 18:21")}),
    [](const ::testing::TestParamInfo<DetailCase>& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora
