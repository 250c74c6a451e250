#pragma once

// The running copies of this application, as the system lists them. On Linux an application is
// known by its executable's file name: the copies are this user's processes that run an
// executable of this one's name, from whichever folder (a build folder, /usr/local, ~/.local),
// since any two of them would share the user's ports and state files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/app/single_instance.hpp"

namespace veltrimora {

struct RunningApplication {
    std::int32_t pid = 0;
    std::optional<SingleInstance::LaunchDate> launchDate;
    // Asked at any time: true once this very process (not a later one with its id) has ended.
    std::function<bool()> isTerminated = [] { return false; };

    SingleInstance::Instance instance() const { return {pid, launchDate}; }
};

class ApplicationLister {
  public:
    virtual ~ApplicationLister() = default;
    // This process.
    virtual RunningApplication current() = 0;
    // Every running copy of the application with this identifier, this process included, in the
    // system's order.
    virtual std::vector<RunningApplication> running(std::string_view identifier) = 0;
};

// Lists /proc in process-id order. Each copy's end is watched through a pidfd taken when it is
// listed, so a process id reused later is never mistaken for the copy.
class ProcApplicationLister final : public ApplicationLister {
  public:
    // The executable that /proc/self/exe names.
    ProcApplicationLister();
    // The copies of another executable (tests list a helper program's).
    explicit ProcApplicationLister(std::filesystem::path executable);

    RunningApplication current() override;
    // Every identifier names this one application, known by its executable's file name: Linux
    // has no other register of applications.
    std::vector<RunningApplication> running(std::string_view identifier) override;

    // The executable a process runs, without the " (deleted)" the kernel adds once the file was
    // replaced (an upgrade): the old copy is still this application. Nothing for another user's
    // process or one that is gone.
    static std::optional<std::filesystem::path> executableOf(const std::string& pidName);

  private:
    std::filesystem::path executable_;
};

// The running copies with the identifier, in the lister's order, without the current process and
// without those that have ended.
std::vector<RunningApplication> otherRunningInstances(ApplicationLister& lister,
                                                      std::string_view identifier,
                                                      const RunningApplication& current);

}  // namespace veltrimora
