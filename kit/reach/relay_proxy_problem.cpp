/*
 * Turns each way a proxy can fail the relay link into a RelayProxyProblem: a kind that code can
 * branch on, the proxy's name, and one finished Japanese line for the panel. Each factory picks
 * the kind, builds the line and passes both through make. The scheme, the system's description and
 * the HTTP reason phrase go through printable first, while proxy, variable and protocol are
 * inserted exactly as the caller gives them.
 */
#include "kit/reach/relay_proxy_problem.hpp"

namespace veltrimora {
namespace {

using Kind = RelayProxyProblem::Kind;

const std::string opening = "プロキシ ";
// A string_view does not concatenate with std::string before C++26, so each use converts it first.
constexpr std::string_view checkCredentials = "。URL のユーザー名とパスワードを確かめてください";

RelayProxyProblem make(Kind kind, std::string_view proxy, std::string message) {
    return RelayProxyProblem{kind, std::string(proxy), std::move(message)};
}

// The proxy's own words go on the panel: printable ASCII only, and not too much of it.
std::string printable(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (result.size() == 80) break;
        result += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return result;
}

// Success (0) has no case of its own, so callers must pass failures only. An unknown code such as
// 9 stays recognisable because socksRefused prints the number beside these words.
std::string socksReply(std::uint8_t reply) {
    switch (reply) {
        case 1:
            return "プロキシの中の失敗";
        case 2:
            return "規則で許されていない";
        case 3:
            return "ネットワークに届かない";
        case 4:
            return "中継のホストに届かない";
        case 5:
            return "中継に接続を断られた";
        case 6:
            return "時間切れ";
        case 7:
            return "命令に対応していない";
        case 8:
            return "アドレスの種類に対応していない";
        default:
            return "知らない応答";
    }
}

}  // namespace

RelayProxyProblem RelayProxyProblem::unusableSetting(std::string_view variable) {
    // No proxy could be read from the setting, so proxy stays empty and the line names the
    // variable instead. The setting's value is left out, as it may contain a password.
    return make(Kind::unusableSetting, {},
                "プロキシの設定（" + std::string(variable) + "）が URL として読めません");
}

RelayProxyProblem RelayProxyProblem::unsupportedScheme(std::string_view proxy,
                                                       std::string_view variable,
                                                       std::string_view scheme) {
    return make(Kind::unsupportedScheme, proxy,
                opening + std::string(proxy) + " の " + printable(scheme) +
                    ":// には対応していません（" + std::string(variable) +
                    " は http://、socks5://、socks5h:// のどれかで指定してください）");
}

RelayProxyProblem RelayProxyProblem::unreachable(std::string_view proxy, Cause cause,
                                                 std::string_view description) {
    std::string why;
    // Without a default, a Cause added later needs its own case here, or the brackets in the line
    // stay empty. The description is used for `other` alone.
    switch (cause) {
        case Cause::refused:
            why = "接続を断られました";
            break;
        case Cause::unknownName:
            why = "名前が引けません";
            break;
        case Cause::noRoute:
            why = "ネットワークが届きません";
            break;
        case Cause::other:
            why = printable(description);
            break;
    }
    return make(Kind::unreachable, proxy,
                opening + std::string(proxy) + " につながりません（" + why + "）");
}

RelayProxyProblem RelayProxyProblem::noAnswer(std::string_view proxy) {
    return make(Kind::noAnswer, proxy, opening + std::string(proxy) + " が応えません");
}

RelayProxyProblem RelayProxyProblem::httpRefused(std::string_view proxy, unsigned status,
                                                 std::string_view reason) {
    std::string answer = "HTTP " + std::to_string(status);
    // Gives "HTTP 502 Bad Gateway", or just "HTTP 502" without a trailing space when the phrase is
    // empty.
    if (!reason.empty()) answer += " " + printable(reason);
    // 407 is the proxy's own; some proxies (tinyproxy among them) answer wrong credentials with
    // 401.
    if (status == 407 || status == 401) {
        return make(Kind::authentication, proxy,
                    opening + std::string(proxy) + " が認証を通しません（" + answer + "）" +
                        std::string(checkCredentials));
    }
    return make(Kind::refused, proxy,
                opening + std::string(proxy) + " が中継へのつなぎを断りました（" + answer + "）");
}

RelayProxyProblem RelayProxyProblem::socksRefused(std::string_view proxy, std::uint8_t reply) {
    // to_string promotes the uint8_t to int, so reply 5 appears as the digit and not as a control
    // character.
    return make(Kind::refused, proxy,
                opening + std::string(proxy) + " が中継へのつなぎを断りました（SOCKS5 応答 " +
                    std::to_string(reply) + ": " + socksReply(reply) + "）");
}

RelayProxyProblem RelayProxyProblem::socksNoMethod(std::string_view proxy, bool offeredPassword) {
    // Both cases count as authentication, but the advice differs: asking for a password in the URL
    // helps only if none was offered.
    if (offeredPassword) {
        return make(Kind::authentication, proxy,
                    opening + std::string(proxy) +
                        " が認証の方式を受け付けません（SOCKS5 のユーザー名とパスワードも）");
    }
    return make(
        Kind::authentication, proxy,
        opening + std::string(proxy) +
            " が認証を求めています（SOCKS5）。URL にユーザー名とパスワードを入れてください");
}

RelayProxyProblem RelayProxyProblem::socksPasswordRefused(std::string_view proxy) {
    return make(Kind::authentication, proxy,
                opening + std::string(proxy) + " が認証を通しません（SOCKS5）" +
                    std::string(checkCredentials));
}

RelayProxyProblem RelayProxyProblem::unreadableAnswer(std::string_view proxy,
                                                      std::string_view protocol) {
    return make(Kind::unreadableAnswer, proxy,
                opening + std::string(proxy) + " の答えが " + std::string(protocol) +
                    " のものではありません");
}

}  // namespace veltrimora
