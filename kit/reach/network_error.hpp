#pragma once

// A listener's network error in a form that every platform can give: which family of codes it
// comes from, the code, and the debug text shown inside a listen problem. Linux sockets report
// errno values; the DNS-service family stands for the codes by which a system refuses
// local-network access, which Linux never sends but a listener on another system (or a test)
// may.

#include <stdexcept>
#include <string>
#include <system_error>

namespace veltrimora {

// The category of DNS-service error codes, so that such a code can travel in a std::error_code
// (for example inside HTTPServer::StartError).
const std::error_category& dnsServiceCategory();

class NetworkError : public std::runtime_error {
  public:
    enum class Kind { posix, dns, other };

    // The DNS-service codes for "denied by policy" and "not authorised": the system refused
    // local-network access.
    static constexpr int dnsPolicyDenied = -65570;
    static constexpr int dnsNotAuthorised = -65555;

    NetworkError(Kind kind, int code, std::string description);
    // Without a description, the kind's own: "POSIX error 98: Address already in use",
    // "DNS service error -65570: policy denied".
    NetworkError(Kind kind, int code);

    // System and generic codes are POSIX ones, dnsServiceCategory() codes DNS-service ones,
    // everything else other (described with its category's name).
    static NetworkError from(std::error_code error);

    Kind kind() const { return kind_; }
    int code() const { return code_; }
    // The debug description; the same text as what().
    std::string description() const { return what(); }

    friend bool operator==(const NetworkError& a, const NetworkError& b) {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.description() == b.description();
    }

  private:
    Kind kind_;
    int code_;
};

}  // namespace veltrimora
