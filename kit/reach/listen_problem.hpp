#pragma once

// Why a server cannot listen, in the terms the user is shown. Every failure of a start or of a
// running listener becomes one of these; the listener keeper retries whatever it is.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/reach/network_error.hpp"

namespace veltrimora {

struct ListenProblem {
    enum class Case {
        localNetwork,  // the system denied local-network access
        waiting,       // the listener waits for the network
        failed,        // anything else
        addressInUse,  // another program holds the port, or nothing tells otherwise
        lingering,     // only connections that used the port are still closing
    };

    Case kind = Case::failed;
    std::string detail;  // localNetwork, waiting, failed: the error's description

    static ListenProblem localNetwork(std::string detail) {
        return {Case::localNetwork, std::move(detail)};
    }
    static ListenProblem waiting(std::string detail) { return {Case::waiting, std::move(detail)}; }
    static ListenProblem failed(std::string detail) { return {Case::failed, std::move(detail)}; }
    static ListenProblem addressInUse() { return {Case::addressInUse, {}}; }
    static ListenProblem lingering() { return {Case::lingering, {}}; }

    // From a failed start, first match: HTTPServer::StartError (a waiting listener) and then a
    // NetworkError or a socket error of the system category by the network-error rule; any
    // other error equal to EADDRINUSE is addressInUse; the rest failed with its what().
    static ListenProblem init(const std::exception_ptr& error);
    // From the network error of a listener that failed after it was listening.
    static ListenProblem init(std::error_code error);
    // The network-error rule: EADDRINUSE is addressInUse, a refused local-network access
    // localNetwork, anything else waiting for a waiting listener and failed otherwise.
    static ListenProblem init(const NetworkError& error, bool listenerWaiting);

    // The text the application shows, naming the port where it matters.
    std::string message(std::uint16_t port) const;

    friend bool operator==(const ListenProblem&, const ListenProblem&) = default;

    static constexpr std::string_view localNetworkText =
        "ローカルネットワークの許可が要ります（システム設定 → プライバシーとセキュリティ → "
        "ローカルネットワーク で NAVELIX Hub をオン）。許可されると自動で待ち受けを始めます";
    static constexpr std::string_view waitingOpening = "ネットワークの用意を待っています（";
    static constexpr std::string_view waitingClosing =
        "）。ローカルネットワークの許可の答え待ちの事もあります";
    static constexpr std::string_view failedOpening = "待ち受けできません（";
    static constexpr std::string_view failedClosing = "）";
    static constexpr std::string_view portOpening = "ポート ";
    static constexpr std::string_view addressInUseClosing =
        " をほかのアプリが使っています。そのアプリを終了すると、自動で待ち受けを始めます";
    static constexpr std::string_view lingeringClosing =
        " は、少し前まで使っていたつながりの名残で、まだ開けません（30 "
        "秒ほどで空きます）。空けば自動で待ち受けを始めます";
};

}  // namespace veltrimora
