/*
 * Checks how an error from a listener is sorted into a listen problem, and which text the user
 * sees for each problem. Three tables drive it: exceptions raised while starting, plain error
 * codes from a listener that was already running, and finished problems combined with a port. The
 * route matters as much as the code, since a network that is down means waiting in a start error
 * but failure in a plain code.
 */
#include "kit/reach/listen_problem.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kit/http/http_server.hpp"
#include "kit/reach/network_error.hpp"
#include "kit/reach/tests/listen_problem_printer.hpp"

namespace veltrimora {
namespace {

// Uses the system category, as a failed socket call does. The tables also feed in codes of the
// generic category, and address in use has to be recognised in both.
std::error_code posix(int code) {
    return {code, std::system_category()};
}
// The category keeps these negative numbers apart from errno values and supplies the texts that
// the tables expect.
std::error_code dns(int code) {
    return {code, dnsServiceCategory()};
}

// An exception pointer lets one table hold errors of unrelated types, even a thrown int.
struct FromError {
    const char* name;
    std::exception_ptr error;
    ListenProblem expected;
};

// GoogleTest finds this through the type's namespace and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const FromError& c, std::ostream* out) {
    *out << c.name;
}

class ListenProblemFromErrorTest : public ::testing::TestWithParam<FromError> {};

TEST_P(ListenProblemFromErrorTest, SortsTheError) {
    EXPECT_EQ(ListenProblem::init(GetParam().error), GetParam().expected);
}

// Wraps an error without throwing it. The type is taken from the argument as written, so pass the
// most derived type: a reference to a base class would be copied as that base, and the sorting
// would see another type.
template <typename Error>
std::exception_ptr thrown(Error error) {
    return std::make_exception_ptr(std::move(error));
}

// The same code can end differently by type: -65537 in a StartError is waiting, but in a
// NetworkError it is failed, with that error's own detail as text. Address in use gives one result
// whatever type brings it. The texts hold Linux numbers, such as 100 for ENETDOWN. The last row
// has no what() to read, hence the fixed text.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenProblemFromErrorTest,
    ::testing::Values(
        // A socket call of the server that failed: its errno is the network error.
        FromError{"socket address in use", thrown(std::system_error(posix(EADDRINUSE), "bind")),
                  ListenProblem::addressInUse()},
        FromError{"generic address in use",
                  thrown(std::system_error(std::make_error_code(std::errc::address_in_use))),
                  ListenProblem::addressInUse()},
        FromError{"socket permission denied", thrown(std::system_error(posix(EACCES), "bind")),
                  ListenProblem::failed("POSIX error 13: Permission denied")},
        // A listener that waits before it was ever ready.
        FromError{"waiting for the network", thrown(HTTPServer::StartError(posix(ENETDOWN))),
                  ListenProblem::waiting("POSIX error 100: Network is down")},
        FromError{"waiting, port taken", thrown(HTTPServer::StartError(posix(EADDRINUSE))),
                  ListenProblem::addressInUse()},
        FromError{"waiting, denied by policy",
                  thrown(HTTPServer::StartError(dns(NetworkError::dnsPolicyDenied))),
                  ListenProblem::localNetwork("DNS service error -65570: policy denied")},
        FromError{"waiting, not authorised",
                  thrown(HTTPServer::StartError(dns(NetworkError::dnsNotAuthorised))),
                  ListenProblem::localNetwork("DNS service error -65555: not authorised")},
        FromError{"waiting, other DNS error", thrown(HTTPServer::StartError(dns(-65537))),
                  ListenProblem::waiting("DNS service error -65537: DNS service failure")},
        // A network error thrown as it is: the rule for a listener that is not waiting.
        FromError{"network error, denied",
                  thrown(NetworkError(NetworkError::Kind::dns, NetworkError::dnsPolicyDenied,
                                      "PolicyDenied")),
                  ListenProblem::localNetwork("PolicyDenied")},
        FromError{"network error, address in use",
                  thrown(NetworkError(NetworkError::Kind::posix, EADDRINUSE)),
                  ListenProblem::addressInUse()},
        FromError{"network error, other DNS code",
                  thrown(NetworkError(NetworkError::Kind::dns, -65537, "NoSuchRecord")),
                  ListenProblem::failed("NoSuchRecord")},
        FromError{"network error, other family",
                  thrown(NetworkError(NetworkError::Kind::other, 5, "tls failure")),
                  ListenProblem::failed("tls failure")},
        // Errors of other libraries.
        FromError{"Boost address in use",
                  thrown(boost::system::system_error(boost::asio::error::address_in_use)),
                  ListenProblem::addressInUse()},
        FromError{
            "Boost refusal",
            thrown(boost::system::system_error(boost::asio::error::access_denied, "bind")),
            ListenProblem::failed(
                boost::system::system_error(boost::asio::error::access_denied, "bind").what())},
        FromError{"non-socket category",
                  thrown(std::system_error(std::make_error_code(std::future_errc::no_state))),
                  ListenProblem::failed(
                      std::system_error(std::make_error_code(std::future_errc::no_state)).what())},
        FromError{"plain exception", thrown(std::runtime_error("no listener")),
                  ListenProblem::failed("no listener")},
        FromError{"not an exception", std::make_exception_ptr(7),
                  ListenProblem::failed("unknown error")}));

// Holds a bare error code, which selects the other overload of init. Nothing in it says that a
// listener is still waiting.
struct FromFailure {
    std::error_code failure;
    ListenProblem expected;
};

// Labels a row by category and number, for example "system 100" for the first one.
void PrintTo(const FromFailure& c, std::ostream* out) {
    *out << c.failure.category().name() << ' ' << c.failure.value();
}

class ListenProblemFromFailureTest : public ::testing::TestWithParam<FromFailure> {};

// A listener that fails after it was listening is never a waiting one.
TEST_P(ListenProblemFromFailureTest, SortsTheListenerFailure) {
    EXPECT_EQ(ListenProblem::init(GetParam().failure), GetParam().expected);
}

// Set against the first table, ENETDOWN and -65537 turn from waiting into failed, while a policy
// denial and an address in use keep their kind. The last text is put together from the library's
// own message, because its wording is left to the library.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenProblemFromFailureTest,
    ::testing::Values(
        FromFailure{posix(ENETDOWN), ListenProblem::failed("POSIX error 100: Network is down")},
        FromFailure{std::make_error_code(std::errc::address_in_use), ListenProblem::addressInUse()},
        FromFailure{dns(NetworkError::dnsPolicyDenied),
                    ListenProblem::localNetwork("DNS service error -65570: policy denied")},
        FromFailure{dns(-65537),
                    ListenProblem::failed("DNS service error -65537: DNS service failure")},
        FromFailure{
            std::make_error_code(std::future_errc::no_state),
            ListenProblem::failed(
                "future error " + std::to_string(static_cast<int>(std::future_errc::no_state)) +
                ": " + std::make_error_code(std::future_errc::no_state).message())}));

// The port is part of each row, but it appears only in the texts for an address in use and for a
// lingering port; the other kinds ignore it.
struct MessageCase {
    ListenProblem problem;
    std::uint16_t port;
    const char* text;
};

void PrintTo(const MessageCase& c, std::ostream* out) {
    // The overloads in this unnamed namespace hide the printer header's one from ordinary lookup.
    // It is found through the namespace of ListenProblem, so that header has to stay included.
    PrintTo(c.problem, out);
}

class ListenProblemMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ListenProblemMessageTest, ShowsTheText) {
    EXPECT_EQ(GetParam().problem.message(GetParam().port), GetParam().text);
}

// A waiting or failed problem shows its detail in brackets, and an empty detail leaves the
// brackets empty. The local network text leaves the detail out and tells the user which setting to
// change. Address in use appears with 47900 and 47901 to show that the number comes from the
// argument.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenProblemMessageTest,
    ::testing::Values(
        MessageCase{
            ListenProblem::localNetwork("DNS service error -65570: policy denied"), 47900,
            "ローカルネットワークの許可が要ります（システム設定 → プライバシーとセキュリティ → "
            "ローカルネットワーク で NAVELIX Hub をオン）。許可されると自動で待ち受けを始めます"},
        MessageCase{ListenProblem::waiting("POSIX error 100: Network is down"), 47900,
                    "ネットワークの用意を待っています（POSIX error 100: Network is "
                    "down）。ローカルネットワークの許可の答え待ちの事もあります"},
        MessageCase{ListenProblem::failed("POSIX error 13: Permission denied"), 47900,
                    "待ち受けできません（POSIX error 13: Permission denied）"},
        MessageCase{ListenProblem::failed(""), 47900, "待ち受けできません（）"},
        MessageCase{
            ListenProblem::addressInUse(), 47900,
            "ポート 47900 "
            "をほかのアプリが使っています。そのアプリを終了すると、自動で待ち受けを始めます"},
        MessageCase{
            ListenProblem::addressInUse(), 47901,
            "ポート 47901 "
            "をほかのアプリが使っています。そのアプリを終了すると、自動で待ち受けを始めます"},
        MessageCase{ListenProblem::lingering(), 47900,
                    "ポート 47900 は、少し前まで使っていたつながりの名残で、まだ開けません（30 "
                    "秒ほどで空きます）。空けば自動で待ち受けを始めます"}));

}  // namespace
}  // namespace veltrimora
