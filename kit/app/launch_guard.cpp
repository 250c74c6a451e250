#include "kit/app/launch_guard.hpp"

namespace veltrimora {
namespace {

using SingleInstance::LockResult;

// The copy with the earliest launch date; an undated one counts as launched in the distant
// future, and of equal dates the one listed first wins.
const RunningApplication& earliestLaunched(const std::vector<RunningApplication>& others) {
    const RunningApplication* earliest = &others.front();
    for (const RunningApplication& other : others) {
        if (other.launchDate &&
            (!earliest->launchDate || *other.launchDate < *earliest->launchDate)) {
            earliest = &other;
        }
    }
    return *earliest;
}

}  // namespace

void enforceSingleInstance(const LaunchGuardOptions& options) {
    if (!options.applicationIdentifier) return;
    const std::string& identifier = *options.applicationIdentifier;
    RunningApplication current = options.applications->current();
    LockResult result =
        SingleInstance::lock(options.lockFile, options.timeout, options.retryInterval);
    if (result.kind == LockResult::Case::acquired) {
        SingleInstance::heldDescriptor = result.fd;
        return;
    }

    std::vector<RunningApplication> others =
        otherRunningInstances(*options.applications, identifier, current);
    const RunningApplication* target = nullptr;
    if (result.kind == LockResult::Case::heldByAnother) {
        if (others.empty()) return;
        target = &earliestLaunched(others);
    } else {
        std::vector<SingleInstance::Instance> instances;
        for (const RunningApplication& other : others)
            instances.push_back(other.instance());
        auto older = SingleInstance::olderInstance(current.instance(), instances);
        if (!older) return;
        for (const RunningApplication& other : others) {
            if (other.pid == older->pid) {
                target = &other;
                break;
            }
        }
        if (target == nullptr) return;
    }

    // The chosen copy may have ended since it was listed; then this one goes on, without the lock.
    if (target->isTerminated()) return;
    // The running copy raises its own window when it hears the request: that is the activation.
    options.notifier->post();
    options.exit(0);
}

}  // namespace veltrimora
