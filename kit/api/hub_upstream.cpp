/*
 * Builds the errors that hub requests and streams fail with. Each factory sets its case and at
 * most the one field that case uses, so two errors of one case compare equal unless that field
 * differs. The constructor turns the three values into the what() text.
 */
#include "kit/api/hub_upstream.hpp"

namespace veltrimora {
namespace {

// For example, badStatus(503) reads "hub stream answered status 503".
std::string describe(UpstreamError::Case c, const std::string& description, int status) {
    switch (c) {
        case UpstreamError::Case::unreachable:
            return "hub unreachable: " + description;
        case UpstreamError::Case::badStatus:
            return "hub stream answered status " + std::to_string(status);
        case UpstreamError::Case::noToken:
            return "no hub token";
        case UpstreamError::Case::badURL:
            return "hub request URL refused";
        case UpstreamError::Case::tooLarge:
            return "hub response too large";
    }
    return "hub error";
}

}  // namespace

// The base is initialised first, while the description is still intact; only afterwards is it
// moved into its member.
UpstreamError::UpstreamError(Case c, std::string description, int status)
    : std::runtime_error(describe(c, description, status)),
      case_(c),
      description_(std::move(description)),
      status_(status) {}

UpstreamError UpstreamError::unreachable(std::string description) {
    return {Case::unreachable, std::move(description), 0};
}
UpstreamError UpstreamError::badStatus(int status) {
    return {Case::badStatus, {}, status};
}
UpstreamError UpstreamError::noToken() {
    return {Case::noToken, {}, 0};
}
UpstreamError UpstreamError::badURL() {
    return {Case::badURL, {}, 0};
}
UpstreamError UpstreamError::tooLarge() {
    return {Case::tooLarge, {}, 0};
}

}  // namespace veltrimora
